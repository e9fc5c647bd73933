// Fuzz findings, replayed: every input under fuzz/regressions/TARGET/, and
// the committed corpus under fuzz/corpus/TARGET/, goes through the same
// checks as in the fuzz target of that name (fuzz/harness.h), which compare
// the library with an oracle of their own.  Beside them, the
// inputs at the edges where the in-memory and streaming engines legitimately part: each must
// give its documented pair of codes and still pass the checks.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "sha1_check.h"
#include "support/files.h"
#include "tessel.h"

using namespace testing_support;

#ifndef TESSEL_FUZZ_DIR
#error "TESSEL_FUZZ_DIR must name fuzz/"
#endif

namespace {

using Check = std::string (*)(const uint8_t*, size_t);

struct Target {
    const char* name;
    Check check;
};

const Target TARGETS[] = {
    {"verify_plain", tessel_fuzz::checkVerifyPlain},
    {"verify_cert", tessel_fuzz::checkVerifyCert},
    {"sign_type", tessel_fuzz::checkSignType},
    {"chain", tessel_fuzz::checkChain},
    {"direct", tessel_fuzz::checkDirect},
    {"sha1_detect", tessel_fuzz::checkSha1Detect},
};

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string check(Check c, const Bytes& input) { return c(input.data(), input.size()); }

Bytes framed(uint8_t flags, const Bytes& container) {
    Bytes b{flags};
    b.insert(b.end(), container.begin(), container.end());
    return b;
}

}  // namespace

TEST(FuzzRegressions, EveryCommittedInputPassesTheChecks) {
    for (const char* kind : {"regressions", "corpus"}) {
        int replayed = 0;
        for (const Target& t : TARGETS) {
            const std::string dir = std::string(TESSEL_FUZZ_DIR) + "/" + kind + "/" + t.name;
            for (const std::string& file : filesIn(dir)) {
                SCOPED_TRACE(std::string(kind) + "/" + t.name + "/" + file);
                EXPECT_EQ("", check(t.check, readFile(dir + "/" + file)));
                ++replayed;
            }
        }
        RecordProperty(kind, replayed);
        // The corpus is committed: finding none means the test looks in the
        // wrong place.
        if (std::string(kind) == "corpus") {
            EXPECT_GT(replayed, 0);
        }
    }
}

// The engines part where one bound is stricter: in memory a length word needs
// a byte after it, and a package shorter than the header is no container; the
// streaming engine reads the word, or fails the read.
TEST(FuzzRegressions, WhereTheEnginesPartTheyPartAsDocumented) {
    ScratchDir dir;
    DigitalSign engine;
    writeFile(dir.file("image"), std::string("abc"));
    ASSERT_EQ(RC_OK, engine.sign(dir.file("image"), dir.file("plain"), fixture("rsa1024.key"), SIGN_TYPE_1));
    ASSERT_EQ(RC_OK, engine.sign(dir.file("image"), dir.file("cert"), fixture("dev.key"), fixture("dev.pem"),
                                 SIGN_TYPE_DEV));
    const Bytes plain = readFile(dir.file("plain")), cert = readFile(dir.file("cert"));

    auto headerOnly = [](uint32_t type, size_t size) {
        Bytes b(size, 0);
        b[0] = 'R', b[1] = 'U', b[2] = 'N', b[3] = 'E';
        putLe32(b, 8, 1);
        putLe32(b, 12, type);
        fixCrc(b);
        return b;
    };
    auto endingAfterSignLen = [](const Bytes& container, size_t signLenAt) {
        Bytes b(container.begin(), container.begin() + static_cast<long>(signLenAt + 4));
        putLe32(b, signLenAt, 0);
        fixCrc(b);
        return b;
    };
    struct Row {
        const char* name;
        bool certLayout;
        Bytes container;
        int memory, stream;
    };
    const Row rows[] = {
        {"a valid plain container", false, plain, RC_OK, RC_OK},
        {"a valid developer container", true, cert, RC_OK, RC_OK},
        {"15 bytes", false, Bytes(plain.begin(), plain.begin() + 15), RC_BAD_MAGIC, RC_READ_FAILED},
        {"15 bytes", true, Bytes(cert.begin(), cert.begin() + 15), RC_BAD_MAGIC, RC_READ_FAILED},
        // cert_size 0 fills the last four bytes: only the streaming engine
        // reads it, writes an empty certificate and fails its chain.
        {"a header and cert_size 0, type 0", true, headerOnly(SIGN_TYPE_DEV, 20), RC_OUT_OF_BOUNDS,
         RC_DEV_CERT_INVALID},
        {"a header and package_size 0", false, headerOnly(SIGN_TYPE_1, 20), RC_OUT_OF_BOUNDS, RC_READ_FAILED},
        // sign_len 0 as the last word: the streaming engine checks an empty
        // signature.
        {"ending after a sign_len of 0", false, endingAfterSignLen(plain, 16 + 4 + 3), RC_OUT_OF_BOUNDS,
         RC_SIGNATURE_INVALID},
        {"ending after a sign_len of 0", true, endingAfterSignLen(cert, 16 + 4 + 1119 + 4 + 3), RC_OUT_OF_BOUNDS,
         RC_SIGNATURE_INVALID},
    };
    ASSERT_EQ(1119u, readFile(fixture("dev.pem")).size());
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + (row.certLayout ? ", certificate layout" : ", plain layout"));
        writeFile(dir.file("pkg"), row.container);
        int memory, stream;
        if (row.certLayout) {
            memory = engine.verify(dir.file("pkg"), fixture("ca.pem"), dir.file("mi"), dir.file("mc"));
            stream = engine.verifyFromBuffer(dir.file("pkg"), fixture("ca.pem"), dir.file("si"), dir.file("sc"));
        } else {
            memory = engine.verify(dir.file("pkg"), fixture("rsa1024.pub"), dir.file("mi"));
            stream = engine.verifyFromBuffer(dir.file("pkg"), fixture("rsa1024.pub"), dir.file("si"));
        }
        EXPECT_EQ(row.memory, memory);
        EXPECT_EQ(row.stream, stream);
        const Check c = row.certLayout ? tessel_fuzz::checkVerifyCert : tessel_fuzz::checkVerifyPlain;
        EXPECT_EQ("", check(c, framed(0, row.container)));
    }
}
