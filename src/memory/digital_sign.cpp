// The engine object and its whole-file helpers.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "container/byte_order.h"
#include "support/file_access.h"
#include "container/layout.h"
#include "memory/heap_read.h"
#include "support/log.h"
#include "support/owned.h"
#include "tessel.h"

using namespace tessel;

// OpenSSL 3 registers its algorithms on first use and tears them down at
// process exit, so construction and destruction touch no process-wide state
// and objects may live in several threads at once.
DigitalSign::DigitalSign() = default;
DigitalSign::~DigitalSign() = default;

bool DigitalSign::getFileSize(const std::string& path, uint32_t& size) {
    uint64_t full = 0;
    if (!querySize(path, full) || full > UINT32_MAX) return false;
    size = static_cast<uint32_t>(full);
    return true;
}

namespace {

// Asks for huge pages under a container-sized block: filling hundreds of
// megabytes page by page costs more in faults than the read itself.  Only a
// hint; the block is used the same way whatever the answer.
void preferHugePages(unsigned char* block, size_t size) {
#if defined(MADV_HUGEPAGE)
    constexpr size_t HUGE_PAGE = size_t(2) << 20;
    if (size < 2 * HUGE_PAGE) return;
    uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(page - 1);
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
#endif
}

// Allocates `size` bytes for an operation, which then owns them.
int allocate(unsigned char** buf, uint64_t size, const char* failureLine) {
    *buf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size)));
    if (*buf == nullptr) {
        logError("%s", failureLine);
        return RC_NO_MEMORY;
    }
    preferHugePages(*buf, static_cast<size_t>(size));
    return RC_OK;
}

bool queryInputSize(const std::string& path, uint64_t& size) {
    if (querySize(path, size)) return true;
    logError("tessel, DigitalSign::signPrepare, can not open %s\n", path.c_str());
    return false;
}

// Sizes beyond the container's 32-bit words are refused before anything is
// allocated; the low bits of such a size are never taken for the size.
int prepareContainer(uint64_t payloads, const Layout& layout, unsigned char** buf, uint32_t& bufSize) {
    if (!layout.fits(payloads)) {
        logError("tessel, DigitalSign::signPrepare, size out of bounds.\n");
        return RC_OUT_OF_BOUNDS;
    }
    bufSize = static_cast<uint32_t>(payloads + layout.overhead());
    return allocate(buf, bufSize, "tessel, DigitalSign::signPrepare, malloc failed.\n");
}

}  // namespace

int DigitalSign::signPrepare(const std::string& image, const std::string& cert, unsigned char** buf,
                             uint32_t& bufSize, uint32_t& imageSize, uint32_t& certSize) {
    *buf = nullptr;
    uint64_t imageBytes = 0, certBytes = 0;
    if (!queryInputSize(image, imageBytes)) return RC_OPEN_FAILED;
    if (!queryInputSize(cert, certBytes)) return RC_OPEN_FAILED;
    int rc = prepareContainer(imageBytes + certBytes, Layout::certificate(), buf, bufSize);
    if (rc != RC_OK) return rc;
    imageSize = static_cast<uint32_t>(imageBytes);
    certSize = static_cast<uint32_t>(certBytes);
    return RC_OK;
}

int DigitalSign::signPrepare(const std::string& image, unsigned char** buf, uint32_t& bufSize,
                             uint32_t& imageSize) {
    *buf = nullptr;
    uint64_t imageBytes = 0;
    if (!queryInputSize(image, imageBytes)) return RC_OPEN_FAILED;
    int rc = prepareContainer(imageBytes, Layout::plain(), buf, bufSize);
    if (rc != RC_OK) return rc;
    imageSize = static_cast<uint32_t>(imageBytes);
    return RC_OK;
}

int DigitalSign::verifyPrepare(const std::string& package, unsigned char** buf, uint32_t& bufSize) {
    *buf = nullptr;
    uint64_t size = 0;
    if (!queryInputSize(package, size)) return RC_OPEN_FAILED;
    if (size > CONTAINER_LIMIT) {
        logError("tessel, DigitalSign::verifyPrepare, size out of bounds, file : %s\n", package.c_str());
        return RC_OUT_OF_BOUNDS;
    }
    bufSize = static_cast<uint32_t>(size + 1);
    return allocate(buf, bufSize, "tessel, DigitalSign::verifyPrepare, malloc failed\n");
}

int DigitalSign::getSignTypePrepare(const std::string&, unsigned char** buf, uint32_t& bufSize,
                                    uint32_t& readSize) {
    bufSize = HEADER_SIZE + 1;
    int rc = allocate(buf, bufSize, "tessel, DigitalSign::getSignTypePrepare, malloc failed\n");
    if (rc != RC_OK) return rc;
    readSize = HEADER_SIZE;
    return RC_OK;
}

namespace {

// Some processors copy from the page cache into a destination that is not on
// a 32-byte boundary several times slower (bench/end-to-end shows it).
// Payloads sit at odd offsets in the container, so the bytes up to
// the next boundary are read on their own and the bulk lands aligned, a
// megabyte at a time: each piece is still in the cache when the observer
// reads it.  The stream is unbuffered so that each fread is one read of
// exactly that much.
uint32_t readPieces(FILE* file, unsigned char* pos, uint32_t space, PieceObserver observer) {
    constexpr uintptr_t ALIGNMENT = 32;
    constexpr uint32_t PIECE = uint32_t(1) << 20;
    std::setvbuf(file, nullptr, _IONBF, 0);
    const uint32_t head =
        static_cast<uint32_t>((ALIGNMENT - reinterpret_cast<uintptr_t>(pos) % ALIGNMENT) % ALIGNMENT);
    uint32_t got = 0;
    for (uint32_t want = std::min(head, space); got < space; want = std::min(PIECE, space - got)) {
        const size_t n = std::fread(pos + got, 1, want, file);
        if (n > 0) observer(pos + got, n);
        got += static_cast<uint32_t>(n);
        if (n != want || std::feof(file) || std::ferror(file)) break;  // the end, or a failure
    }
    return got;
}

}  // namespace

int tessel::readFileToHeap(unsigned char* pos, uint32_t space, const std::string& path, uint32_t& readBytes,
                           PieceObserver observer, int fd) {
    FilePtr file;
    Opened opened = fd >= 0 ? reopenInput(fd, file) : openInput(path, file);
    if (opened == Opened::Failed) {
        logError("tessel, DigitalSign::readFileToBuf, can not open %s\n", path.c_str());
        return RC_OPEN_FAILED;
    }
    readBytes = opened == Opened::Ready ? readPieces(file.get(), pos, space, observer) : 0;
    // Only meeting the end proves the whole file is in: the space must be
    // larger than the file.
    if (opened != Opened::Ready || !std::feof(file.get())) {
        logError("tessel, DigitalSign::readFileToBuf, fread failure, file : %s\n", path.c_str());
        return RC_READ_FAILED;
    }
    return RC_OK;
}

int DigitalSign::readFileToBuf(unsigned char* pos, uint32_t space, const std::string& path,
                               uint32_t& readBytes) {
    return readFileToHeap(pos, space, path, readBytes, [](const unsigned char*, size_t) {});
}

int DigitalSign::readDataToBuf(unsigned char* pos, uint32_t space, const std::string& path, uint32_t amount) {
    FilePtr file;
    Opened opened = openInput(path, file);
    if (opened == Opened::Failed) {
        logError("tessel, DigitalSign::readDataToBuf, can not open %s\n", path.c_str());
        return RC_OPEN_FAILED;
    }
    if (space < amount) {
        logError("tessel, DigitalSign::readDataToBuf, buf_size too small, file : %s, read_size: %d, buf_size : %d\n",
                 path.c_str(), static_cast<int>(amount), static_cast<int>(space));
        return RC_READ_FAILED;
    }
    if (opened != Opened::Ready || std::fread(pos, 1, amount, file.get()) != amount) {
        logError("tessel, DigitalSign::readDataToBuf, fread failure, file : %s\n", path.c_str());
        return RC_READ_FAILED;
    }
    return RC_OK;
}

// A word is accepted only when at least one byte follows it in the space.
int DigitalSign::writeUint32ToBuf(unsigned char* pos, uint32_t available, uint32_t value) {
    if (available < WORD_SIZE + 1) return RC_OUT_OF_BOUNDS;
    storeLe32(pos, value);
    return RC_OK;
}

int DigitalSign::readUint32FromBuf(unsigned char* pos, uint32_t available, uint32_t& value) {
    if (available < WORD_SIZE + 1) return RC_OUT_OF_BOUNDS;
    value = loadLe32(pos);
    return RC_OK;
}

int DigitalSign::writeBufToFile(unsigned char* pos, uint32_t length, uint32_t available,
                                const std::string& path) {
    if (available < length) return RC_OUT_OF_BOUNDS;
    FILE* out = openOutputByName(path);
    if (out == nullptr) {
        logError("tessel, DigitalSign::writeBufToFile, can not open %s\n", path.c_str());
        return RC_OPEN_FAILED;
    }
    // An empty payload is an empty file, not a failure.  A close that fails
    // means the bytes may not be stored, so it fails the call too.
    bool stored = (length == 0 || std::fwrite(pos, length, 1, out) == 1) && std::fflush(out) == 0;
    bool closed = std::fclose(out) == 0;
    if (!stored || !closed) {
        logError("tessel, DigitalSign::writeBufToFile, fwrite content failed.\n");
        return RC_WRITE_FAILED;
    }
    return RC_OK;
}
