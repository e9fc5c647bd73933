// The streaming engine's scratch store: its temporary file, the operations
// whose edge behaviour the engines rely on, and the signature primitives.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <optional>

#include "support/files.h"
#include "support/child.h"
#include "support/openssl_oracle.h"
#include "support/log_capture.h"
#include "support/streaming.h"
#include "tessel.h"

using namespace testing_support;

namespace {

// A small chunk makes every transfer of a few dozen bytes take several steps.
constexpr uint32_t SMALL_CHUNK = 16;

uint32_t zlibCrc(const Bytes& b, size_t offset, size_t length) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    return static_cast<uint32_t>(::crc32(crc, b.data() + offset, static_cast<uInt>(length)));
}

Bytes slice(const Bytes& b, size_t offset, size_t length) {
    return Bytes(b.begin() + static_cast<long>(offset), b.begin() + static_cast<long>(offset + length));
}

// A Buffer in a scratch directory, filled with `content` through readFileToBuf.
struct Staged {
    ScratchDir dir;
    Bytes content;
    Buffer buffer;
    explicit Staged(Bytes bytes, uint32_t chunk = SMALL_CHUNK)
        : content(std::move(bytes)), buffer(dir.file("pkg.tmp"), chunk) {
        EXPECT_TRUE(buffer.isAvailable());
        writeFile(dir.file("input"), content);
        uint32_t copied = 0;
        EXPECT_EQ(RC_OK, buffer.readFileToBuf(0, dir.file("input"), copied));
        EXPECT_EQ(content.size(), copied);
    }
    // The first `length` bytes of the temporary file, as readStreamFromBuf gives them.
    std::optional<Bytes> read(uint32_t offset, uint32_t length) {
        Bytes out(length);
        if (buffer.readStreamFromBuf(out.data(), offset, length) != RC_OK) return std::nullopt;
        return out;
    }
};

// The descriptor of this process that names `path`, as an unlinked file.
int descriptorOfDeleted(const std::string& path) {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int found = -1;
    while (dirent* e = ::readdir(d)) {
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        char target[4096];
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        // Unlinked after its creation under the name, or made without one
        // in the name's directory (O_TMPFILE shows as "DIR/#INODE").
        const std::string unnamed = path.substr(0, path.find_last_of('/') + 1) + "#";
        const std::string t(target);
        const bool deleted = t.size() > 10 && t.compare(t.size() - 10, 10, " (deleted)") == 0;
        if (t == path + " (deleted)" || (deleted && t.compare(0, unnamed.size(), unnamed) == 0))
            found = std::atoi(e->d_name);
    }
    ::closedir(d);
    return found;
}


}  // namespace

// ------------------------------------------------------------ the temporary file

TEST(BufferFile, IsCreatedPrivatelyAndHasNoNameOnceConstructed) {
    ScratchDir dir;
    std::string path = dir.file("pkg.1234");
    mode_t old = ::umask(0);  // the mode must not depend on the caller's umask
    LogCapture log;
    {
        Buffer buffer(path, SMALL_CHUNK);
        ::umask(old);
        EXPECT_FALSE(exists(path));
        ASSERT_TRUE(buffer.isAvailable());
        EXPECT_EQ(std::vector<std::string>{AVAILABLE}, log.lines());

        int fd = descriptorOfDeleted(path);
        ASSERT_GE(fd, 0) << "no open descriptor of the unlinked file";
        struct stat st;
        ASSERT_EQ(0, ::fstat(fd, &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 07777);

        // Nameless, it still keeps what is written to it.
        uint32_t value = 0;
        ASSERT_EQ(RC_OK, buffer.writeUint32ToBuf(3, 0xA1B2C3D4u));
        ASSERT_EQ(RC_OK, buffer.readUint32FromBuf(3, value));
        EXPECT_EQ(0xA1B2C3D4u, value);
        EXPECT_EQ(std::vector<std::string>{}, dir.entries());
    }
    ::umask(old);
    EXPECT_EQ(std::vector<std::string>{}, dir.entries());
}

TEST(BufferFile, ANameThatIsTakenOrCannotBeCreatedLeavesItUnavailable) {
    enum class Planted { Nothing, File, LinkToFile, DanglingLink };
    struct Case {
        const char* name;
        Planted planted;
        bool missingDirectory;
    } cases[] = {
        {"a file stands under the name", Planted::File, false},
        {"a link to a file stands under the name", Planted::LinkToFile, false},
        {"a dangling link stands under the name", Planted::DanglingLink, false},
        {"the directory does not exist", Planted::Nothing, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::string path = c.missingDirectory ? dir.file("none/pkg.1") : dir.file("pkg.1");
        std::string target = dir.file("target");
        if (c.planted == Planted::File) writeFile(path, std::string("planted"));
        if (c.planted == Planted::LinkToFile) writeFile(target, std::string("precious"));
        if (c.planted == Planted::LinkToFile || c.planted == Planted::DanglingLink) {
            ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str()));
        }
        std::vector<std::string> before = dir.entries();

        LogCapture log;
        {
            Buffer buffer(path, STREAM_CHUNK_SIZE);
            EXPECT_FALSE(buffer.isAvailable());
            EXPECT_FALSE(buffer.isAvailable());  // its line comes with every call
        }
        EXPECT_EQ((std::vector<std::string>{NO_TMP_FILE, NO_TMP_FILE}), log.lines());
        EXPECT_EQ(before, dir.entries());
        if (c.planted == Planted::File) {
            EXPECT_EQ(Bytes({'p', 'l', 'a', 'n', 't', 'e', 'd'}), readFile(path));
        }
        if (c.planted == Planted::LinkToFile) {
            EXPECT_EQ(Bytes({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}), readFile(target));
        }
        if (c.planted == Planted::DanglingLink) {
            EXPECT_FALSE(exists(target));  // the link was not followed to create it
        }
        if (c.planted == Planted::LinkToFile || c.planted == Planted::DanglingLink) {
            struct stat st;
            ASSERT_EQ(0, ::lstat(path.c_str(), &st));
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        }
    }
}

// ------------------------------------------------------------------- copy in

TEST(BufferCopyIn, CopiesWholeFilesAtAnOffsetThroughTheChunk) {
    struct Case {
        const char* name;
        std::optional<Bytes> input;  // none: the input does not exist
        uint32_t offset;
        int rc;
        uint32_t copied;  // 77 stands for "left as it was"
        bool openLine;
    } cases[] = {
        {"an empty input", Bytes{}, 0, RC_OK, 0, false},
        {"exactly one chunk", randomBytes(SMALL_CHUNK, 1), 0, RC_OK, SMALL_CHUNK, false},
        {"several chunks and a part", randomBytes(3 * SMALL_CHUNK + 5, 2), 0, RC_OK, 3 * SMALL_CHUNK + 5, false},
        {"at an offset past the end", randomBytes(20, 3), 7, RC_OK, 20, false},
        {"a missing input", std::nullopt, 0, RC_OPEN_FAILED, 77, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::string input = dir.file("input");
        if (c.input) writeFile(input, *c.input);
        Buffer buffer(dir.file("tmp"), SMALL_CHUNK);
        ASSERT_TRUE(buffer.isAvailable());
        LogCapture log;
        uint32_t copied = 77;
        EXPECT_EQ(c.rc, buffer.readFileToBuf(c.offset, input, copied));
        EXPECT_EQ(c.copied, copied);
        std::vector<std::string> lines;
        if (c.openLine) lines.push_back("tessel, Buffer::readFileToBuf, can not open " + input + "\n");
        EXPECT_EQ(lines, log.lines());

        // The temporary file holds the gap as zeros, then the input, and no more.
        Bytes expected(c.input ? c.offset : 0, 0);
        if (c.input) expected.insert(expected.end(), c.input->begin(), c.input->end());
        Bytes back(expected.size() + 1);
        EXPECT_EQ(RC_OK, buffer.readStreamFromBuf(back.data(), 0, static_cast<uint32_t>(expected.size())));
        EXPECT_EQ(expected, slice(back, 0, expected.size()));
        EXPECT_EQ(RC_READ_FAILED, buffer.readStreamFromBuf(back.data(), 0, static_cast<uint32_t>(back.size())));
    }
}

TEST(BufferCopyIn, AnInputThatCannotBeReadIsAReadFailure) {
    ScratchDir dir;
    ::mkdir(dir.file("adir").c_str(), 0700);  // opens, but reading it fails
    Buffer buffer(dir.file("tmp"), SMALL_CHUNK);
    ASSERT_TRUE(buffer.isAvailable());
    LogCapture log;
    uint32_t copied = 77;
    EXPECT_EQ(RC_READ_FAILED, buffer.readFileToBuf(0, dir.file("adir"), copied));
    EXPECT_EQ(0u, copied);
    EXPECT_EQ(std::vector<std::string>{"tessel, Buffer::readFileToBuf, fread failure, file : " + dir.file("adir") + "\n"},
              log.lines());
}

// ------------------------------------------------------------------ copy out

TEST(BufferCopyOut, WritesTheBytesThatExistAndReportsTheRest) {
    Staged s(randomBytes(40, 4));
    struct Case {
        const char* name;
        uint32_t offset, length;
        std::string output;  // relative to the scratch directory, or absolute
        int rc;
        std::optional<Bytes> written;  // none: the output is not created
        std::vector<std::string> lines;
    } cases[] = {
        {"the whole file", 0, 40, "out", RC_OK, s.content, {}},
        {"a range over several chunks", 3, 30, "out", RC_OK, slice(s.content, 3, 30), {}},
        {"length 0 empties an existing file", 5, 0, "old", RC_OK, Bytes{}, {}},
        {"a range that runs past the end", 30, 20, "out", RC_READ_FAILED, slice(s.content, 30, 10), {}},
        {"a range that starts past the end", 100, 4, "out", RC_READ_FAILED, Bytes{}, {}},
        {"an output that cannot be opened", 0, 40, "none/out", RC_OPEN_FAILED, std::nullopt,
         {"tessel, Buffer::writeBufToFile, can not open " + s.dir.file("none/out") + "\n"}},
        // Forty bytes stay in stdio's buffer: only the flush can fail here.
        {"an output on a full device", 0, 40, "/dev/full", RC_WRITE_FAILED, std::nullopt,
         {"tessel, Buffer::writeBufToFile, fwrite content failed.\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = c.output[0] == '/' ? c.output : s.dir.file(c.output);
        if (c.output == "old") writeFile(out, std::string("old content"));
        LogCapture log;
        EXPECT_EQ(c.rc, s.buffer.writeBufToFile(c.offset, c.length, out));
        EXPECT_EQ(c.lines, log.lines());
        if (c.written) {
            EXPECT_EQ(*c.written, readFile(out));
        } else if (c.output[0] != '/') {
            EXPECT_FALSE(exists(out));
        }
        if (c.output[0] != '/') ::unlink(out.c_str());
    }
}

// ------------------------------------------------------------------ checksum

TEST(BufferChecksum, EqualsZlibOverTheBytesThatExist) {
    Staged s(randomBytes(1000, 5));
    struct Case {
        const char* name;
        uint32_t offset, length;
        uint32_t expected;
    } cases[] = {
        {"the whole file", 0, 1000, zlibCrc(s.content, 0, 1000)},
        {"a range from offset 8", 8, 992, zlibCrc(s.content, 8, 992)},
        {"length 0", 8, 0, 0},
        {"a range that runs past the end", 900, 500, zlibCrc(s.content, 900, 100)},
        {"a range that starts past the end", 2000, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(c.expected, s.buffer.crc32Buf(c.offset, c.length));
        EXPECT_EQ(std::vector<std::string>{}, log.lines());
    }
    // The library's in-memory routine agrees with its streaming one.
    EXPECT_EQ(s.buffer.crc32Buf(0, 1000), crc32Buf(reinterpret_cast<char*>(s.content.data()), 1000));
}

// ---------------------------------------------------- words, records, streams

TEST(BufferWords, AreLittleEndianAtAnyOffsetAndShortReadsChangeNothing) {
    Staged s(Bytes{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16});
    LogCapture log;
    uint32_t value = 0;
    EXPECT_EQ(RC_OK, s.buffer.readUint32FromBuf(1, value));  // unaligned
    EXPECT_EQ(0x14131211u, value);
    EXPECT_EQ(RC_OK, s.buffer.readUint32FromBuf(3, value));  // the last four bytes
    EXPECT_EQ(0x16151413u, value);
    EXPECT_EQ(std::vector<std::string>{}, log.lines());

    value = 0xDEADBEEFu;
    EXPECT_EQ(RC_READ_FAILED, s.buffer.readUint32FromBuf(4, value));  // three bytes left
    EXPECT_EQ(0xDEADBEEFu, value);
    EXPECT_EQ(RC_READ_FAILED, s.buffer.readUint32FromBuf(100, value));
    EXPECT_EQ(0xDEADBEEFu, value);
    EXPECT_EQ((std::vector<std::string>{"tessel, Buffer::readUint32FromBuf, fread content failed.\n",
                                        "tessel, Buffer::readUint32FromBuf, fread content failed.\n"}),
              log.lines());

    log.clear();
    ASSERT_EQ(RC_OK, s.buffer.writeUint32ToBuf(5, 0x04030201u));  // overwrites, then extends by two
    EXPECT_EQ((Bytes{0x10, 0x11, 0x12, 0x13, 0x14, 0x01, 0x02, 0x03, 0x04}), s.read(0, 9));
    EXPECT_FALSE(s.read(0, 10));
    EXPECT_EQ(std::vector<std::string>{}, log.lines());
}

TEST(BufferWords, AWriteBeyondTheEndLeavesZerosInTheGap) {
    ScratchDir dir;
    Buffer buffer(dir.file("tmp"), SMALL_CHUNK);
    ASSERT_TRUE(buffer.isAvailable());
    ASSERT_EQ(RC_OK, buffer.writeUint32ToBuf(100, 0x11223344u));
    const unsigned char tail[] = {0xAA, 0xBB, 0xCC};
    ASSERT_EQ(RC_OK, buffer.wirteStreamToBuf(tail, 150, 3));
    Bytes back(153, 0xFF);
    ASSERT_EQ(RC_OK, buffer.readStreamFromBuf(back.data(), 0, 153));
    Bytes expected(153, 0);
    putLe32(expected, 100, 0x11223344u);
    expected[150] = 0xAA, expected[151] = 0xBB, expected[152] = 0xCC;
    EXPECT_EQ(expected, back);
}

TEST(BufferWords, HeaderRoundTripsAsFourLittleEndianWords) {
    ScratchDir dir;
    Buffer buffer(dir.file("tmp"), SMALL_CHUNK);
    ASSERT_TRUE(buffer.isAvailable());
    PackageHeader written{PACKAGE_MAGIC, 0xCAFEF00Du, 0x01020304u, static_cast<SignType>(0xA0B0C0D0u)};
    LogCapture log;
    ASSERT_EQ(RC_OK, buffer.writePackageHeaderToBuf(3, written));
    PackageHeader read{};
    ASSERT_EQ(RC_OK, buffer.readPackageHeaderFromBuf(3, read));
    EXPECT_EQ(written.magic, read.magic);
    EXPECT_EQ(written.crc, read.crc);
    EXPECT_EQ(written.version, read.version);
    EXPECT_EQ(written.signType, read.signType);

    ASSERT_EQ(RC_OK, buffer.writeBufToFile(3, 16, dir.file("header")));
    EXPECT_EQ((Bytes{'R', 'U', 'N', 'E', 0x0D, 0xF0, 0xFE, 0xCA, 0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0}),
              readFile(dir.file("header")));
    EXPECT_EQ(std::vector<std::string>{}, log.lines());

    // Fifteen bytes at offset 4: the record stays as it was.
    PackageHeader untouched{1, 2, 3, SIGN_TYPE_2};
    EXPECT_EQ(RC_READ_FAILED, buffer.readPackageHeaderFromBuf(4, untouched));
    EXPECT_EQ(1u, untouched.magic);
    EXPECT_EQ(2u, untouched.crc);
    EXPECT_EQ(3u, untouched.version);
    EXPECT_EQ(SIGN_TYPE_2, untouched.signType);
    EXPECT_EQ(std::vector<std::string>{"tessel, Buffer::readPackageHeaderFromBuf, fread content failed.\n"},
              log.lines());
}

TEST(BufferStreams, ZeroLengthWritesFailAndShortReadsKeepWhatArrived) {
    Staged s(randomBytes(40, 6));
    LogCapture log;
    const unsigned char one = 1;
    EXPECT_EQ(RC_WRITE_FAILED, s.buffer.wirteStreamToBuf(&one, 0, 0));
    EXPECT_EQ(std::vector<std::string>{"tessel, Buffer::wirteStreamToBuf, fwrite content failed.\n"}, log.lines());
    EXPECT_EQ(s.content, s.read(0, 40));  // nothing was written

    log.clear();
    Bytes dest(50, 0xEE);
    EXPECT_EQ(RC_READ_FAILED, s.buffer.readStreamFromBuf(dest.data(), 10, 50));
    EXPECT_EQ(slice(s.content, 10, 30), slice(dest, 0, 30));
    EXPECT_EQ(Bytes(20, 0xEE), slice(dest, 30, 20));  // nothing past what was delivered
    EXPECT_EQ(RC_OK, s.buffer.readStreamFromBuf(dest.data(), 40, 0));
    EXPECT_EQ(std::vector<std::string>{}, log.lines());
}

// ------------------------------------------------------- signature primitives

TEST(BufferSignature, SignsARangeAsOpensslDoesAndVerifiesItBothWays) {
    // Ranges of several chunks, one part of a chunk, and none at all.
    Staged s(randomBytes(1000, 7));
    struct Range {
        uint32_t offset;
        int length;
    } ranges[] = {{8, 900}, {8, 5}, {8, 0}};
    for (const Range& r : ranges) {
        SCOPED_TRACE("length " + std::to_string(r.length));
        Bytes expected = toolSignSha1(s.dir, fixture("dev.key"), slice(s.content, r.offset, static_cast<size_t>(r.length)));
        ASSERT_FALSE(expected.empty());

        LogCapture log;
        unsigned char sig[SIGNATURE_MAX] = {};
        int len = s.buffer.signImg(r.offset, r.length, sig, fixture("dev.key").c_str());
        ASSERT_EQ(static_cast<int>(expected.size()), len);
        EXPECT_EQ(expected, Bytes(sig, sig + len));
        EXPECT_EQ(0, s.buffer.verifyImg(r.offset, r.length, sig, len, fixture("dev.pub").c_str()));
        EXPECT_EQ(1, s.buffer.verifyImgFromCert(r.offset, r.length, sig, len, fixture("dev.pem").c_str()));
        EXPECT_EQ(std::vector<std::string>{}, log.lines());
    }
}

TEST(BufferSignature, FailuresGiveEachPrimitivesAnswerAndLine) {
    Staged s(randomBytes(1000, 8));
    unsigned char good[SIGNATURE_MAX] = {};
    int goodLen = s.buffer.signImg(8, 900, good, fixture("dev.key").c_str());
    ASSERT_EQ(256, goodLen);
    std::string missing = s.dir.file("missing.pem");

    struct Case {
        const char* name;
        int length;       // of the range at offset 8
        std::string key;  // for signImg
        std::string pub;  // for verifyImg
        std::string cert; // for verifyImgFromCert
        std::vector<std::string> signLines, verifyLines, certLines;
    } cases[] = {
        {"a range that runs past the end", 1500, fixture("dev.key"), fixture("dev.pub"), fixture("dev.pem"), {}, {}, {}},
        {"missing key files", 900, missing, missing, missing,
         {"tessel, Buffer::signImg, error fopen " + missing + "\n"},
         {"tessel, Buffer::verifyImg, error fopen public key \n"},
         {"tessel, Buffer::verifyImgFromCert, error fopen public key \n"}},
        {"files of the wrong kind", 900, fixture("dev.pub"), fixture("dev.pem"), fixture("dev.key"),
         {"tessel, Buffer::signImg, error PEM_read_RSAPrivateKey\n"},
         {"tessel, Buffer::verifyImg, error PEM_read_RSAPublicKey\n"},
         {"tessel, Buffer::verifyImgFromCert, error PEM_read_X509\n"}},
        // Every primitive is RSA only: an EC key fails where an unusable key does.
        {"EC keys", 900, fixture("ec.key"), fixture("ec.pub"), fixture("dev-ec.pem"),
         {"tessel, Buffer::signImg, error PEM_read_RSAPrivateKey\n"},
         {"tessel, Buffer::verifyImg, error PEM_read_RSAPublicKey\n"},
         {"tessel, Buffer::verifyImgFromCert, error X509_get_pubkey\n"}},
        {"an encrypted key, never prompted for", 900, fixture("rsa2048-encrypted.key"), fixture("ca.pub"),
         fixture("ca.pem"),
         {"tessel, Buffer::signImg, error PEM_read_RSAPrivateKey\n"},
         {"tessel, Buffer::verifyImg, error EVP_VerifyFinal\n"},
         {"tessel, Buffer::verifyImgFromCert, error EVP_VerifyFinal\n"}},
        {"the signature over other bytes", 899, fixture("dev.key"), fixture("dev.pub"), fixture("dev.pem"),
         {},
         {"tessel, Buffer::verifyImg, error EVP_VerifyFinal\n"},
         {"tessel, Buffer::verifyImgFromCert, error EVP_VerifyFinal\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        unsigned char sig[SIGNATURE_MAX] = {};
        int signed_ = s.buffer.signImg(8, c.length, sig, c.key.c_str());
        EXPECT_EQ(c.signLines.empty() && c.length != 1500 ? 256 : -1, signed_);
        EXPECT_EQ(c.signLines, log.lines());
        log.clear();
        EXPECT_EQ(-1, s.buffer.verifyImg(8, c.length, good, goodLen, c.pub.c_str()));
        EXPECT_EQ(c.verifyLines, log.lines());
        log.clear();
        EXPECT_EQ(0, s.buffer.verifyImgFromCert(8, c.length, good, goodLen, c.cert.c_str()));
        EXPECT_EQ(c.certLines, log.lines());
    }
}
