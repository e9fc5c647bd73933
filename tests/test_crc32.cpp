// CRC-32: every implementation held against zlib's, over many lengths, start
// alignments and piecewise chaining, and the exported entry points over memory
// and over the streaming engine's temporary file.
//
// The implementations are internal, so this binary compiles their sources a
// second time; the exported functions are the library's own.
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "crc32/crc32_paths.h"
#include "support/files.h"
#include "tessel.h"

using namespace testing_support;

namespace {

using Core = uint32_t (*)(uint32_t, const unsigned char*, size_t);

struct Path {
    const char* name;
    Core core;
    bool available;
};

void PrintTo(const Path& path, std::ostream* os) { *os << path.name; }

std::vector<Path> paths() {
    return {{"portable", tessel::crc32Portable, true},
            {"folding", tessel::crc32Folding, tessel::crc32FoldingAvailable()},
            {"wide_folding", tessel::crc32WideFolding, tessel::crc32WideFoldingAvailable()}};
}

uint32_t zlibCrc(const unsigned char* p, size_t n) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    // zlib takes at most a uInt per call.
    while (n > 0) {
        uInt piece = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
        crc = ::crc32(crc, p, piece);
        p += piece;
        n -= piece;
    }
    return static_cast<uint32_t>(crc);
}

// The path's value over the bytes, started from 0 as crc32Extend is.
uint32_t whole(const Path& path, const unsigned char* p, size_t n) { return path.core(0, p, n); }

class Crc32Path : public testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        if (!GetParam().available) GTEST_SKIP() << GetParam().name << " path not available on this processor";
    }
};

std::string pathName(const testing::TestParamInfo<Path>& info) { return info.param.name; }

}  // namespace

INSTANTIATE_TEST_SUITE_P(AllPaths, Crc32Path, testing::ValuesIn(paths()), pathName);

TEST_P(Crc32Path, GivesTheStandardCheckValueAndZeroForNoBytes) {
    const char* check = "123456789";
    EXPECT_EQ(0xCBF43926u, whole(GetParam(), reinterpret_cast<const unsigned char*>(check), 9));
    EXPECT_EQ(0u, whole(GetParam(), nullptr, 0));
    // An empty piece leaves any running value as it is.
    EXPECT_EQ(0xCBF43926u, GetParam().core(0xCBF43926u, nullptr, 0));
}

// Every length up to past the widest step several times over, at every start
// alignment of a 32-byte load.
TEST_P(Crc32Path, MatchesZlibForEveryLengthAndAlignment) {
    Bytes data = randomBytes(1200 + 32, 7);
    for (size_t align = 0; align < 32; ++align) {
        for (size_t length = 0; length <= 1200; ++length) {
            const unsigned char* p = data.data() + align;
            uint32_t got = whole(GetParam(), p, length), want = zlibCrc(p, length);
            if (got != want) {
                ADD_FAILURE() << "alignment " << align << ", length " << length << ": " << std::hex << got
                              << " instead of " << want;
                return;  // one report says enough
            }
        }
    }
}

TEST_P(Crc32Path, MatchesZlibOverLargeBuffers) {
    for (size_t length : {size_t(1) << 20, (size_t(1) << 20) + 13, (size_t(3) << 20) + 63}) {
        Bytes data = randomBytes(length + 5, static_cast<uint32_t>(length));
        for (size_t align : {0, 1, 5}) {
            SCOPED_TRACE(testing::Message() << "length " << length << ", alignment " << align);
            EXPECT_EQ(zlibCrc(data.data() + align, length), whole(GetParam(), data.data() + align, length));
        }
    }
    // Special patterns a table or a fold constant could get wrong without
    // random data showing it.
    for (unsigned char fill : {0x00, 0xFF, 0x80, 0x01}) {
        SCOPED_TRACE(testing::Message() << "all bytes " << int(fill));
        Bytes data((size_t(1) << 16) + 31, fill);
        EXPECT_EQ(zlibCrc(data.data(), data.size()), whole(GetParam(), data.data(), data.size()));
    }
}

// The streaming engine feeds the core one chunk at a time; any split must give
// the value of the whole.
TEST_P(Crc32Path, ChainsOverPiecesOfAnySize) {
    Bytes data = randomBytes((size_t(1) << 18) + 77, 11);
    uint32_t want = zlibCrc(data.data(), data.size());
    std::mt19937 gen(3);
    struct Split {
        const char* name;
        size_t maxPiece;
    } splits[] = {{"pieces of 0 to 20 bytes", 20}, {"pieces of 0 to 300 bytes", 300},
                  {"pieces of up to 64 KiB", 1u << 16}};
    for (const Split& s : splits) {
        SCOPED_TRACE(s.name);
        uint32_t crc = 0;
        for (size_t at = 0; at < data.size();) {
            size_t piece = std::min(data.size() - at, std::uniform_int_distribution<size_t>(0, s.maxPiece)(gen));
            crc = GetParam().core(crc, data.data() + at, piece);
            at += piece;
        }
        EXPECT_EQ(want, crc);
    }
}

TEST(Crc32Buf, MatchesZlibAndGivesZeroForNoBytes) {
    Bytes data = randomBytes((size_t(1) << 20) + 300, 5);
    char* p = reinterpret_cast<char*>(data.data());
    EXPECT_EQ(0u, crc32Buf(p, 0));
    EXPECT_EQ(0u, crc32Buf(nullptr, 0));
    char check[] = "123456789";
    EXPECT_EQ(0xCBF43926u, crc32Buf(check, 9));
    for (unsigned length : {1u, 15u, 16u, 63u, 64u, 65u, 200u, 511u, 512u, 4096u + 3u, 1u << 20}) {
        for (unsigned align : {0u, 3u, 8u}) {
            SCOPED_TRACE(testing::Message() << "length " << length << ", alignment " << align);
            EXPECT_EQ(zlibCrc(data.data() + align, length), crc32Buf(p + align, length));
        }
    }
}

// Ranges of a multi-chunk file with the engine's own chunk size, starting and
// ending inside chunks, against the exported function over the same bytes.
TEST(Crc32Buf, AgreesWithTheTemporaryFileChecksum) {
    ScratchDir dir;
    Bytes content = randomBytes(5 * STREAM_CHUNK_SIZE + 1234, 9);
    writeFile(dir.file("input"), content);
    Buffer buffer(dir.file("pkg.tmp"), STREAM_CHUNK_SIZE);
    uint32_t copied = 0;
    ASSERT_EQ(RC_OK, buffer.readFileToBuf(0, dir.file("input"), copied));
    ASSERT_EQ(content.size(), copied);

    const uint32_t size = static_cast<uint32_t>(content.size());
    struct Range {
        uint32_t offset, length;
    } ranges[] = {{8, size - 8}, {0, size}, {1, STREAM_CHUNK_SIZE}, {STREAM_CHUNK_SIZE - 3, 7},
                  {12345, 3 * STREAM_CHUNK_SIZE + 17}, {size - 1, 1}, {size, 0}};
    for (const Range& r : ranges) {
        SCOPED_TRACE(testing::Message() << "offset " << r.offset << ", length " << r.length);
        char* p = reinterpret_cast<char*>(content.data()) + r.offset;
        EXPECT_EQ(crc32Buf(p, r.length), buffer.crc32Buf(r.offset, r.length));
        EXPECT_EQ(zlibCrc(content.data() + r.offset, r.length), buffer.crc32Buf(r.offset, r.length));
    }
}
