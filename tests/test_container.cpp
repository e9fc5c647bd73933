// The container's public definitions and the engine's whole-file helpers:
// size queries, buffer preparation, reads, length words and writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/log_capture.h"
#include "tessel.h"

using namespace testing_support;

namespace {

using Lines = std::vector<std::string>;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Frees a prepared block at the end of a scope.
struct Block {
    // Null from the start, so the destructor's free does nothing when a prepare call hands back no
    // buffer. A block that is handed back goes to std::free, so the engine has to take it from the
    // C allocator.
    unsigned char* p = nullptr;
    ~Block() { std::free(p); }
};

// The record and the magic as they lie on disk.
TEST(Container, HeaderRecordMatchesTheBytesOnDisk) {
    Bytes magic(4);
    // Lowest byte first, R, U, N, E are 0x52, 0x55, 0x4E, 0x45, so the constant has to equal
    // 0x454E5552.
    putLe32(magic, 0, PACKAGE_MAGIC);
    EXPECT_EQ("RUNE", text(magic)) << "the magic is the bytes RUNE stored little-endian";
    // Four 4-byte fields with no padding: offsets 0, 4, 8 and 12, ending at 16. A wider field or
    // another enum type for signType would move the words that follow the header and make existing
    // packages unreadable.
    EXPECT_EQ(16u, sizeof(PackageHeader));
    EXPECT_EQ(0u, offsetof(PackageHeader, magic));
    EXPECT_EQ(4u, offsetof(PackageHeader, crc));
    EXPECT_EQ(8u, offsetof(PackageHeader, version));
    EXPECT_EQ(12u, offsetof(PackageHeader, signType));
    EXPECT_EQ(4u, sizeof(SignType));
}

TEST(Container, GetFileSizeRefusesWhatDoesNotFit32Bits) {
    ScratchDir dir;
    writeFile(dir.file("small"), randomBytes(1234, 2));
    writeFile(dir.file("empty"), std::string());
    // The sizes sit on both sides of the 32-bit limit. Cut to 32 bits, 4 GiB would read as 0 and 5
    // GiB as 0x40000000, a believable 1 GiB, so the refusal has to come before the size is
    // narrowed.
    makeSparse(dir.file("max"), 0xFFFFFFFFull);
    makeSparse(dir.file("4g"), 1ull << 32);
    makeSparse(dir.file("5g"), 5ull << 30);
    struct Row {
        const char* name;
        bool ok;
        uint32_t size;
    };
    const Row rows[] = {{"small", true, 1234}, {"empty", true, 0},      {"max", true, 0xFFFFFFFFu},
                        {"4g", false, 0},      {"5g", false, 0},        {"missing", false, 0}};
    LogCapture log;
    DigitalSign engine;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // 77 is none of the expected sizes, so a call that returns true without storing a size
        // fails the comparison. After a refusal the value is not looked at, and callers should not
        // rely on it.
        uint32_t size = 77;
        EXPECT_EQ(row.ok, engine.getFileSize(dir.file(row.name), size));
        if (row.ok) {
            EXPECT_EQ(row.size, size);
        }
    }
    // One capture spans the six rows: even a missing or oversized file is refused without a line.
    // Reporting is left to callers such as signPrepare, which name themselves in the log.
    EXPECT_EQ(Lines{}, log.lines());
}

TEST(Container, SignPrepareSizesTheBufferFromBothInputs) {
    ScratchDir dir;
    writeFile(dir.file("empty"), std::string());
    writeFile(dir.file("ten"), randomBytes(10, 3));
    writeFile(dir.file("twenty"), randomBytes(20, 4));
    DigitalSign engine;
    struct Row {
        const char *image, *cert;
        uint32_t bufSize;
    };
    // The certificate layout takes 4124 bytes on top of its inputs, so 10 and 20 bytes give 4124 +
    // 10 + 20 = 4154. That is 4 more than the plain layout's 4120, the width of the extra length
    // word in front of the certificate.
    const Row cert[] = {{"empty", "empty", 4124}, {"ten", "twenty", 4154}};
    for (const Row& row : cert) {
        SCOPED_TRACE(std::string(row.image) + "+" + row.cert);
        Block b;
        // The two input sizes start at 1, so that an empty file passes only if the call really
        // stores 0.
        uint32_t bufSize = 0, imageSize = 1, certSize = 1;
        ASSERT_EQ(RC_OK, engine.signPrepare(dir.file(row.image), dir.file(row.cert), &b.p, bufSize, imageSize,
                                            certSize));
        EXPECT_NE(nullptr, b.p);
        EXPECT_EQ(row.bufSize, bufSize);
        EXPECT_EQ(readFile(dir.file(row.image)).size(), imageSize);
        EXPECT_EQ(readFile(dir.file(row.cert)).size(), certSize);
    }
    for (const char* image : {"empty", "ten"}) {
        SCOPED_TRACE(image);
        Block b;
        uint32_t bufSize = 0, imageSize = 1;
        ASSERT_EQ(RC_OK, engine.signPrepare(dir.file(image), &b.p, bufSize, imageSize));
        // The plain layout's fixed part is 4120 bytes: 4120 for the empty image, 4130 for the one
        // of ten bytes.
        EXPECT_EQ(4120u + readFile(dir.file(image)).size(), bufSize);
        EXPECT_EQ(readFile(dir.file(image)).size(), imageSize);
    }
}

// Runs the three prepare calls through one table of failures. Each row fixes the return code, the
// exact log lines and a null buffer pointer, so a caller can free the pointer whatever the result.
// The sizes a failed call leaves behind are not compared.
TEST(Container, PrepareFailuresLogTheirLineAndLeaveNoBuffer) {
    ScratchDir dir;
    writeFile(dir.file("img"), std::string("img"));
    makeSparse(dir.file("5g"), 5ull << 30);
    makeSparse(dir.file("2g"), 1ull << 31);
    const std::string missing = dir.file("missing"), missing2 = dir.file("missing2");
    const std::string cantOpen = "tessel, DigitalSign::signPrepare, can not open %s\n";
    const std::string tooBig = "tessel, DigitalSign::signPrepare, size out of bounds.\n";
    enum Kind { Cert, Plain, Verify };
    struct Row {
        const char* name;
        Kind kind;
        // The image, or the package in Verify rows, then the certificate. The second path is
        // passed on for Cert rows alone and is empty in the others.
        std::string first, second;
        int rc;
        Lines lines;
    };
    // With both inputs missing, the one expected line names the image, so the image is dealt with
    // first and its failure ends the call. The 2 GiB rows hold a tighter limit than getFileSize,
    // which accepts sizes up to 0xFFFFFFFF. A 5 GiB file must be told apart from a missing one,
    // although getFileSize returns false for both.
    const std::vector<Row> rows = {
        {"cert layout, image missing", Cert, missing, dir.file("img"), RC_OPEN_FAILED,
         {fmt(cantOpen.c_str(), missing.c_str())}},
        {"cert layout, certificate missing", Cert, dir.file("img"), missing, RC_OPEN_FAILED,
         {fmt(cantOpen.c_str(), missing.c_str())}},
        {"cert layout, both missing", Cert, missing, missing2, RC_OPEN_FAILED,
         {fmt(cantOpen.c_str(), missing.c_str())}},
        {"cert layout, 5 GiB image", Cert, dir.file("5g"), dir.file("img"), RC_OUT_OF_BOUNDS, {tooBig}},
        {"cert layout, 5 GiB certificate", Cert, dir.file("img"), dir.file("5g"), RC_OUT_OF_BOUNDS, {tooBig}},
        {"plain layout, image missing", Plain, missing, "", RC_OPEN_FAILED, {fmt(cantOpen.c_str(), missing.c_str())}},
        {"plain layout, 5 GiB image", Plain, dir.file("5g"), "", RC_OUT_OF_BOUNDS, {tooBig}},
        {"plain layout, 2 GiB image", Plain, dir.file("2g"), "", RC_OUT_OF_BOUNDS, {tooBig}},
        {"verification, package missing", Verify, missing, "", RC_OPEN_FAILED, {fmt(cantOpen.c_str(), missing.c_str())}},
        {"verification, 2 GiB package", Verify, dir.file("2g"), "", RC_OUT_OF_BOUNDS,
         {fmt("tessel, DigitalSign::verifyPrepare, size out of bounds, file : %s\n", dir.file("2g").c_str())}},
        {"verification, 5 GiB package", Verify, dir.file("5g"), "", RC_OUT_OF_BOUNDS,
         {fmt("tessel, DigitalSign::verifyPrepare, size out of bounds, file : %s\n", dir.file("5g").c_str())}},
    };
    DigitalSign engine;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new capture for each row, so that lines logged by an earlier row cannot satisfy or
        // spoil this comparison.
        LogCapture log;
        Block b;
        b.p = reinterpret_cast<unsigned char*>(&engine);  // must be overwritten with null
        uint32_t bufSize = 0, imageSize = 0, certSize = 0;
        int rc = row.kind == Cert    ? engine.signPrepare(row.first, row.second, &b.p, bufSize, imageSize, certSize)
                 : row.kind == Plain ? engine.signPrepare(row.first, &b.p, bufSize, imageSize)
                                     : engine.verifyPrepare(row.first, &b.p, bufSize);
        EXPECT_EQ(row.rc, rc);
        EXPECT_EQ(row.lines, log.lines());
        EXPECT_EQ(nullptr, b.p);
        // The checks above do not stop the test, so a call that left the pointer alone would get
        // this far. Block would then free the address of a stack object and crash, hiding the
        // failure just recorded.
        if (b.p == reinterpret_cast<unsigned char*>(&engine)) b.p = nullptr;
    }
}

TEST(Container, VerifyAndSignTypePrepareSizes) {
    ScratchDir dir;
    writeFile(dir.file("pkg"), randomBytes(283, 5));
    LogCapture log;
    DigitalSign engine;
    {
        Block b;
        uint32_t bufSize = 0;
        ASSERT_EQ(RC_OK, engine.verifyPrepare(dir.file("pkg"), &b.p, bufSize));
        EXPECT_NE(nullptr, b.p);
        // One byte more than the 283 of the package: readFileToBuf succeeds only when space is
        // left over after the last byte of the file.
        EXPECT_EQ(284u, bufSize);
    }
    {
        Block b;
        uint32_t bufSize = 0, readSize = 0;
        // The path is not needed to size this buffer: 16 bytes for the header record and one
        // spare. A missing file therefore goes unnoticed here and comes up in the read, where
        // readDataToBuf answers RC_OPEN_FAILED.
        ASSERT_EQ(RC_OK, engine.getSignTypePrepare(dir.file("does-not-exist"), &b.p, bufSize, readSize));
        EXPECT_NE(nullptr, b.p);
        EXPECT_EQ(17u, bufSize);
        EXPECT_EQ(16u, readSize);
    }
    EXPECT_EQ(Lines{}, log.lines());
}

// A read that fills the space cannot tell whether the file ended there, so 10 bytes into 10 fail
// just as 50 into 10 do, while 9 into 10 succeed. The count is stored on those failures too; only
// a file that cannot be opened leaves it as it was.
TEST(Container, ReadFileToBufNeedsToMeetTheEndOfTheFile) {
    ScratchDir dir;
    struct Row {
        const char* name;
        size_t fileSize;  // the file is absent when this is SIZE_MAX
        uint32_t space;
        int rc;
        uint32_t count;
    };
    const Row rows[] = {{"exactly the space", 10, 10, RC_READ_FAILED, 10},
                        {"longer than the space", 50, 10, RC_READ_FAILED, 10},
                        {"one byte less", 9, 10, RC_OK, 9},
                        {"empty", 0, 10, RC_OK, 0},
                        {"missing", SIZE_MAX, 10, RC_OPEN_FAILED, 1234}};
    DigitalSign engine;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir.file(row.name);
        Bytes content = randomBytes(row.fileSize == SIZE_MAX ? 0 : row.fileSize, 6);
        if (row.fileSize != SIZE_MAX) writeFile(path, content);
        // Eight guard bytes follow the space the engine is told about. For the 9-byte file the
        // buffer is 18 long, and its last 9 bytes must still be 0xEE.
        Bytes buf(row.space + 8, 0xEE);
        uint32_t count = 1234;
        LogCapture log;
        EXPECT_EQ(row.rc, engine.readFileToBuf(buf.data(), row.space, path, count));
        EXPECT_EQ(row.count, count);
        Lines expected;
        if (row.rc == RC_READ_FAILED)
            expected = {fmt("tessel, DigitalSign::readFileToBuf, fread failure, file : %s\n", path.c_str())};
        if (row.rc == RC_OPEN_FAILED)
            expected = {fmt("tessel, DigitalSign::readFileToBuf, can not open %s\n", path.c_str())};
        EXPECT_EQ(expected, log.lines());
        // The missing row's count is the untouched 1234, which is no length to slice by. In the
        // two failed reads the first 10 bytes are still expected in the buffer.
        size_t stored = row.rc == RC_OPEN_FAILED ? 0 : row.count;
        EXPECT_EQ(Bytes(content.begin(), content.begin() + stored), Bytes(buf.begin(), buf.begin() + stored));
        EXPECT_EQ(Bytes(buf.size() - stored, 0xEE), Bytes(buf.begin() + stored, buf.end())) << "beyond the read";
    }
}

// Unlike readFileToBuf, this read asks for a known amount and need not reach the end of the file,
// so space equal to the amount is enough. The last row has two faults, a missing file and 4 bytes
// of space for 16, and fixes that opening is tried first.
TEST(Container, ReadDataToBufReadsExactlyTheAmount) {
    ScratchDir dir;
    Bytes content = randomBytes(40, 8);
    writeFile(dir.file("forty"), content);
    writeFile(dir.file("ten"), randomBytes(10, 9));
    const std::string missing = dir.file("missing");
    struct Row {
        const char* name;
        std::string path;
        uint32_t space, amount;
        int rc;
        Lines lines;
    };
    const std::vector<Row> rows = {
        {"reads 16 of 40", dir.file("forty"), 17, 16, RC_OK, {}},
        {"space equal to the amount", dir.file("forty"), 16, 16, RC_OK, {}},
        {"space too small", dir.file("forty"), 16, 17, RC_READ_FAILED,
         {fmt("tessel, DigitalSign::readDataToBuf, buf_size too small, file : %s, read_size: %d, buf_size : %d\n",
              dir.file("forty").c_str(), 17, 16)}},
        {"file shorter than the amount", dir.file("ten"), 17, 16, RC_READ_FAILED,
         {fmt("tessel, DigitalSign::readDataToBuf, fread failure, file : %s\n", dir.file("ten").c_str())}},
        {"missing file is reported before the space", missing, 4, 16, RC_OPEN_FAILED,
         {fmt("tessel, DigitalSign::readDataToBuf, can not open %s\n", missing.c_str())}},
    };
    DigitalSign engine;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes buf(64, 0xEE);
        LogCapture log;
        EXPECT_EQ(row.rc, engine.readDataToBuf(buf.data(), row.space, row.path, row.amount));
        EXPECT_EQ(row.lines, log.lines());
        // After a failure the buffer's content is left open, since a short file may have been
        // partly read. The successful rows both read the forty-byte file, which is why comparing
        // with its content is enough.
        if (row.rc == RC_OK) {
            EXPECT_EQ(Bytes(content.begin(), content.begin() + row.amount),
                      Bytes(buf.begin(), buf.begin() + row.amount));
            EXPECT_EQ(Bytes(buf.size() - row.amount, 0xEE), Bytes(buf.begin() + row.amount, buf.end()));
        }
    }
}

// A 4-byte word is accepted only with at least 5 bytes available, for writing and reading alike. A
// refusal changes neither the buffer nor the caller's value, and logs nothing.
TEST(Container, LengthWordsNeedOneByteAfterThem) {
    DigitalSign engine;
    LogCapture log;
    Bytes buf(12, 0xEE);
    // Position 3: unaligned on purpose.
    EXPECT_EQ(RC_OUT_OF_BOUNDS, engine.writeUint32ToBuf(buf.data() + 3, 4, 0x11223344u));
    EXPECT_EQ(Bytes(12, 0xEE), buf);
    ASSERT_EQ(RC_OK, engine.writeUint32ToBuf(buf.data() + 3, 5, 0x11223344u));
    // The word is stored lowest byte first in positions 3 to 6. Position 7, the spare byte the
    // call insists on, is not written.
    EXPECT_EQ((Bytes{0xEE, 0xEE, 0xEE, 0x44, 0x33, 0x22, 0x11, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}), buf);

    uint32_t value = 7;
    EXPECT_EQ(RC_OUT_OF_BOUNDS, engine.readUint32FromBuf(buf.data() + 3, 4, value));
    EXPECT_EQ(7u, value);
    EXPECT_EQ(RC_OK, engine.readUint32FromBuf(buf.data() + 3, 5, value));
    EXPECT_EQ(0x11223344u, value);
    // The largest possible count guards the bounds check against wrapping: 0xFFFFFFFF + 1 is 0 in
    // 32 bits. Starting at position 2, the bytes EE 44 33 22 make 0x223344EE.
    EXPECT_EQ(RC_OK, engine.readUint32FromBuf(buf.data() + 2, 0xFFFFFFFFu, value));
    EXPECT_EQ(0x223344EEu, value);
    EXPECT_EQ(Lines{}, log.lines());
}

TEST(Container, WriteBufToFile) {
    ScratchDir dir;
    Bytes data = randomBytes(100, 10);
    const std::string previous = "previous content";
    // What the path must hold after the call. NotChecked is for rows with no regular file to read
    // back.
    enum class After { Unchanged, Holds, Empty, NotChecked };
    struct Row {
        const char* name;
        std::string path;
        bool preexisting;
        uint32_t length, available;
        int rc;
        Lines lines;
        After after;
    };
    const std::string noDir = dir.file("nodir/out");
    // A length beyond the available bytes must be refused before the file is opened, because
    // opening for writing would already empty or create it. /dev/full opens but fails writes with
    // no space left; if the stream buffers the 10 bytes, that error shows only on flushing or
    // closing, so a successful fwrite alone does not prove the write.
    const std::vector<Row> rows = {
        {"writes the length", dir.file("a"), true, 60, 100, RC_OK, {}, After::Holds},
        {"length equal to available", dir.file("b"), false, 100, 100, RC_OK, {}, After::Holds},
        {"length beyond available", dir.file("c"), true, 101, 100, RC_OUT_OF_BOUNDS, {}, After::Unchanged},
        {"length beyond available, new path", dir.file("d"), false, 101, 100, RC_OUT_OF_BOUNDS, {},
         After::NotChecked},
        {"empty payload truncates", dir.file("e"), true, 0, 100, RC_OK, {}, After::Empty},
        {"empty payload creates", dir.file("f"), false, 0, 0, RC_OK, {}, After::Empty},
        {"directory missing", noDir, false, 10, 100, RC_OPEN_FAILED,
         {fmt("tessel, DigitalSign::writeBufToFile, can not open %s\n", noDir.c_str())}, After::NotChecked},
        {"device full", "/dev/full", false, 10, 100, RC_WRITE_FAILED,
         {"tessel, DigitalSign::writeBufToFile, fwrite content failed.\n"}, After::NotChecked},
    };
    DigitalSign engine;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.preexisting) writeFile(row.path, previous);
        LogCapture log;
        EXPECT_EQ(row.rc, engine.writeBufToFile(data.data(), row.length, row.available, row.path));
        EXPECT_EQ(row.lines, log.lines());
        switch (row.after) {
            case After::Unchanged: EXPECT_EQ(previous, text(readFile(row.path))); break;
            case After::Holds: EXPECT_EQ(Bytes(data.begin(), data.begin() + row.length), readFile(row.path)); break;
            case After::Empty: EXPECT_EQ(Bytes(), readFile(row.path)); break;
            case After::NotChecked: break;
        }
        // Completes the row with a new path, which the switch leaves unchecked: the refused call
        // must not have created an empty file.
        if (row.rc == RC_OUT_OF_BOUNDS && !row.preexisting) {
            EXPECT_FALSE(exists(row.path));
        }
    }
}

}  // namespace
