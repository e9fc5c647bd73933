// The streaming engine's scratch store: an unlinked temporary file and one
// chunk through which every bulk transfer passes.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "container/byte_order.h"
#include "crc32/crc32.h"
#include "support/file_access.h"
#include "container/layout.h"
#include "support/log.h"
#include "support/owned.h"
#include "stream/buffer_access.h"
#include "stream/chunk_loop.h"
#include "stream/temporary_name.h"
#include "tessel.h"

using namespace tessel;

std::string tessel::temporaryName(const std::string& path) {
    char suffix[64] = {};
    std::snprintf(suffix, sizeof suffix, ".%lu", static_cast<unsigned long>(pthread_self()));
    return path + suffix;
}

std::string DigitalSign::getBufferTmpFilePath(const std::string& path) {
    try {
        return temporaryName(path);
    } catch (...) {
        return std::string();  // names no file, so a Buffer made with it is unavailable
    }
}

namespace {

// The directory part of `path`, "." for a bare name.
std::string directoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where nothing stands under the name, the file is made without one in the
// name's directory (O_TMPFILE): no signal or crash between the creation and
// the unlink can leave it behind.  -1 where the file system has no O_TMPFILE
// (or something stands under the name, which refuses the file as before).
int createUnnamed(const std::string& path) noexcept {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return -1;
    try {
        return ::open(directoryOf(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } catch (...) {
        return -1;  // the name is still there to be tried
    }
}

// Created exclusively and privately: an existing file or link under the name
// is never opened, and nobody else can open the file while it has a name.
FILE* createPrivateFile(const std::string& path, bool& named) {
    int fd = createUnnamed(path);
    named = fd < 0;
    if (named) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "w+");
    if (f == nullptr) {
        // The name would refuse every later call of this thread that uses it.
        if (named) ::unlink(path.c_str());
        ::close(fd);
        return nullptr;
    }
    // Every bulk transfer already moves whole chunks: a stdio buffer would
    // only add a copy and split each write in two.
    std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

// On a cache-line boundary: some processors copy between the page cache and a
// misaligned user buffer several times slower.
unsigned char* allocateChunk(uint32_t size) {
    void* chunk = nullptr;
    return ::posix_memalign(&chunk, 64, size) == 0 ? static_cast<unsigned char*>(chunk) : nullptr;
}

}  // namespace

Buffer::Buffer(const std::string& path, uint32_t bufSize)
    : buf_(allocateChunk(bufSize)), bufSize_(bufSize), tmpFile_(nullptr) {
    // The name is not kept (tmpPath_ stays empty): it is gone as soon as the
    // file is open, and copying it could only fail.
    bool named = false;
    tmpFile_ = createPrivateFile(path, named);
    // The file lives on without a name until the stream is closed or the
    // process ends, however it ends.
    if (tmpFile_ != nullptr && named) ::unlink(path.c_str());
}

Buffer::~Buffer() {
    if (tmpFile_ != nullptr) std::fclose(tmpFile_);
    std::free(buf_);
}

bool Buffer::isAvailable() {
    // A chunk too small for a header counts as no chunk.
    const bool chunk = buf_ != nullptr && bufSize_ >= HEADER_SIZE;
    logError("tessel, Buffer::isAvailable, tmpFile_: %d, buf_: %d\n", tmpFile_ != nullptr ? 1 : 0, chunk ? 1 : 0);
    return tmpFile_ != nullptr && chunk;
}

// Also refuses to work on an object that is not available, so that no
// operation touches a missing stream or chunk.
bool Buffer::seek(uint32_t offset) {
    if (tmpFile_ == nullptr || buf_ == nullptr || bufSize_ < HEADER_SIZE || offset > CONTAINER_LIMIT) return false;
    return std::fseek(tmpFile_, static_cast<long>(offset), SEEK_SET) == 0;
}

namespace {

// Writes `length` bytes at the stream's position and makes stdio hand them to
// the system at once, so that a failed write shows here and not in a later,
// unrelated step.
bool writeThrough(FILE* f, const unsigned char* data, size_t length) {
    return length > 0 && std::fwrite(data, 1, length, f) == length && std::fflush(f) == 0;
}

}  // namespace

int Buffer::readFileToBuf(uint32_t offset, const std::string& path, uint32_t& copied) {
    return BufferAccess::readFileToBuf(*this, offset, path, copied, [](const unsigned char*, size_t) {});
}

int BufferAccess::readFileToBuf(Buffer& buffer, uint32_t offset, const std::string& path, uint32_t& copied,
                                CopyObserver observer, int fd) {
    bool positioned = buffer.seek(offset);
    FilePtr input;
    Opened opened = fd >= 0 ? reopenInput(fd, input) : openInput(path, input);
    if (opened == Opened::Failed) {
        logError("tessel, Buffer::readFileToBuf, can not open %s\n", path.c_str());
        return RC_OPEN_FAILED;
    }
    copied = 0;
    if (!positioned) {
        logError("tessel, Buffer::readFileToBuf, fwrite content failed.\n");
        return RC_WRITE_FAILED;
    }
    if (opened == Opened::NotRegular) {
        logError("tessel, Buffer::readFileToBuf, fread failure, file : %s\n", path.c_str());
        return RC_READ_FAILED;
    }
    // One byte more than the container limit leaves room to tell that an
    // input is too large.
    uint64_t room = offset <= CONTAINER_LIMIT ? CONTAINER_LIMIT - offset : 0;
    Pump pumped = pumpChunks(input.get(), buffer.buf_, buffer.bufSize_, room + 1,
                             [&](const unsigned char* data, size_t n) {
                                 if (std::fwrite(data, n, 1, buffer.tmpFile_) != 1) return false;
                                 copied += static_cast<uint32_t>(n);
                                 observer(data, n);
                                 return true;
                             });
    switch (pumped) {
        case Pump::Complete:
            logError("tessel, Buffer::readFileToBuf, file too large, file : %s\n", path.c_str());
            return RC_OUT_OF_BOUNDS;
        case Pump::SinkFailed:
            logError("tessel, Buffer::readFileToBuf, fwrite content failed.\n");
            return RC_WRITE_FAILED;
        case Pump::Stopped:
            break;
    }
    if (!std::feof(input.get())) {
        logError("tessel, Buffer::readFileToBuf, fread failure, file : %s\n", path.c_str());
        return RC_READ_FAILED;
    }
    if (std::fflush(buffer.tmpFile_) != 0) {
        logError("tessel, Buffer::readFileToBuf, fwrite content failed.\n");
        return RC_WRITE_FAILED;
    }
    return RC_OK;
}

int Buffer::writeBufToFile(uint32_t offset, uint32_t length, const std::string& path) {
    bool positioned = seek(offset);
    FILE* out = openOutputByName(path);
    if (out == nullptr) {
        logError("tessel, Buffer::writeBufToFile, can not open %s\n", path.c_str());
        return RC_OPEN_FAILED;
    }
    std::setvbuf(out, nullptr, _IONBF, 0);  // whole chunks, as for the temporary file
    Pump pumped = positioned ? pumpChunks(tmpFile_, buf_, bufSize_, length,
                                          [out](const unsigned char* data, size_t n) {
                                              return std::fwrite(data, n, 1, out) == 1;
                                          })
                             : Pump::Stopped;
    // The bytes count as stored only once the flush and the close succeed.
    bool stored = pumped != Pump::SinkFailed && std::fflush(out) == 0;
    bool closed = std::fclose(out) == 0;
    if (!stored || !closed) {
        logError("tessel, Buffer::writeBufToFile, fwrite content failed.\n");
        return RC_WRITE_FAILED;
    }
    return pumped == Pump::Complete ? RC_OK : RC_READ_FAILED;
}

int BufferAccess::writeBufInto(Buffer& buffer, uint32_t offset, uint32_t length, PublishedOutput* out,
                               const std::string& path) {
    bool positioned = buffer.seek(offset);
    if (out == nullptr) {
        logError("tessel, Buffer::writeBufToFile, can not open %s\n", path.c_str());
        return RC_OPEN_FAILED;
    }
    Pump pumped = positioned ? pumpChunks(buffer.tmpFile_, buffer.buf_, buffer.bufSize_, length,
                                          [out](const unsigned char* data, size_t n) { return out->write(data, n); })
                             : Pump::Stopped;
    if (pumped == Pump::SinkFailed || out->failed()) {
        logError("tessel, Buffer::writeBufToFile, fwrite content failed.\n");
        return RC_WRITE_FAILED;
    }
    return pumped == Pump::Complete ? RC_OK : RC_READ_FAILED;
}

int Buffer::writeUint32ToBuf(uint32_t offset, uint32_t value) {
    if (!seek(offset) || (storeLe32(buf_, value), !writeThrough(tmpFile_, buf_, 4))) {
        logError("tessel, Buffer::writeUint32ToBuf, fwrite content failed.\n");
        return RC_WRITE_FAILED;
    }
    return RC_OK;
}

int Buffer::readUint32FromBuf(uint32_t offset, uint32_t& value) {
    if (!seek(offset) || std::fread(buf_, 1, 4, tmpFile_) != 4) {
        logError("tessel, Buffer::readUint32FromBuf, fread content failed.\n");
        return RC_READ_FAILED;
    }
    value = loadLe32(buf_);
    return RC_OK;
}

int Buffer::readPackageHeaderFromBuf(uint32_t offset, PackageHeader& header) {
    if (!seek(offset) || std::fread(buf_, 1, HEADER_SIZE, tmpFile_) != HEADER_SIZE) {
        logError("tessel, Buffer::readPackageHeaderFromBuf, fread content failed.\n");
        return RC_READ_FAILED;
    }
    header = loadHeader(buf_);
    return RC_OK;
}

int Buffer::writePackageHeaderToBuf(uint32_t offset, const PackageHeader& header) {
    if (!seek(offset) || (storeHeader(buf_, header), !writeThrough(tmpFile_, buf_, HEADER_SIZE))) {
        logError("tessel, Buffer::writePackageHeaderToBuf, fwrite content failed.\n");
        return RC_WRITE_FAILED;
    }
    return RC_OK;
}

uint32_t Buffer::crc32Buf(uint32_t offset, uint32_t length) {
    uint32_t crc = 0;
    if (!seek(offset)) return crc;
    pumpChunks(tmpFile_, buf_, bufSize_, length, [&crc](const unsigned char* data, size_t n) {
        crc = crc32Extend(crc, data, n);
        return true;
    });
    return crc;
}

int Buffer::readStreamFromBuf(unsigned char* dest, uint32_t offset, uint32_t length) {
    if (!seek(offset)) return RC_READ_FAILED;
    size_t done = 0;
    Pump pumped = pumpChunks(tmpFile_, buf_, bufSize_, length, [&](const unsigned char* data, size_t n) {
        std::memcpy(dest + done, data, n);
        done += n;
        return true;
    });
    return pumped == Pump::Complete ? RC_OK : RC_READ_FAILED;
}

int Buffer::wirteStreamToBuf(const unsigned char* src, uint32_t offset, uint32_t length) {
    if (!seek(offset) || !writeThrough(tmpFile_, src, length)) {
        logError("tessel, Buffer::wirteStreamToBuf, fwrite content failed.\n");
        return RC_WRITE_FAILED;
    }
    return RC_OK;
}
