// The shared library exports its public interface and nothing else, and
// carries the SONAME that programs link against.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "support/files.h"

#ifndef TESSEL_LIBRARY_FILE
#error "TESSEL_LIBRARY_FILE must name the built library"
#endif

using namespace testing_support;

namespace {

std::string demangle(const std::string& symbol) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                                 std::free);
    return status == 0 && plain ? std::string(plain.get()) : symbol;
}

// The qualified name without its parameter list.
std::string withoutParameters(const std::string& name) { return name.substr(0, name.find('(')); }

bool haveTool(const char* tool) { return run(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0; }

TEST(Exports, DynamicSymbolsAreExactlyThePublicInterface) {
    if (!haveTool("nm")) GTEST_SKIP() << "nm is not installed";
    bool ok = false;
    std::istringstream listing(
        commandOutput("nm -D --defined-only --format=posix " + shellQuote(TESSEL_LIBRARY_FILE), ok));
    ASSERT_TRUE(ok) << "nm failed on " << TESSEL_LIBRARY_FILE;

    std::set<std::string> names, raw;
    std::string symbol, type, rest;
    while (listing >> symbol >> type && std::getline(listing, rest)) {
        // Some targets (MIPS) keep local symbols in the dynamic table; no
        // other object can bind to them.  Weak and unique ones it can.
        const char kind = type.empty() ? '?' : type[0];
        if (std::islower(static_cast<unsigned char>(kind)) && kind != 'u' && kind != 'v' && kind != 'w') continue;
        raw.insert(symbol);
        names.insert(withoutParameters(demangle(symbol)));
    }
    const std::set<std::string> expected = {
        "crc32Buf", "signPackage", "verifyPackage", "getSignType", "signUsbDeploy", "signUsbDeployC",
        "verifyUsbDeploy", "inspectPackage", "inspectPackageBytes", "makeUnsignedPackage", "attachSignature",
        "resultName", "resultDescription", "setLogHook", "escapeText", "describeKeyFileBytes", "keyPhrase", "sha1DigestInfo", "isSha1DigestInfo",
        "certificateFactsOf", "developerCertificateProblem",
        // for C callers
        "tessel_verify_plain", "tessel_verify_certificate", "tessel_get_sign_type", "tessel_crc32_buf",
        "tessel_inspect", "tessel_inspection_free", "tessel_verify", "tessel_verification_report_free",
        "tessel_result_name", "tessel_result_description", "tessel_set_log_hook",
        // DigitalSign
        "DigitalSign::DigitalSign", "DigitalSign::~DigitalSign", "DigitalSign::getFileSize",
        "DigitalSign::signPrepare", "DigitalSign::verifyPrepare", "DigitalSign::getSignTypePrepare",
        "DigitalSign::readFileToBuf", "DigitalSign::readDataToBuf", "DigitalSign::writeUint32ToBuf",
        "DigitalSign::readUint32FromBuf", "DigitalSign::writeBufToFile", "DigitalSign::signImg", "DigitalSign::sign",
        "DigitalSign::verifyImg", "DigitalSign::verifyImgFromCert", "DigitalSign::verify", "DigitalSign::getSignType",
        "DigitalSign::getBufferTmpFilePath", "DigitalSign::signFromBuffer", "DigitalSign::verifyFromBuffer",
        "DigitalSign::verifyWithPolicy", "DigitalSign::verifyFromBufferWithPolicy",
        // Buffer
        "Buffer::Buffer", "Buffer::~Buffer", "Buffer::isAvailable", "Buffer::seek", "Buffer::readFileToBuf",
        "Buffer::writeBufToFile", "Buffer::writeUint32ToBuf", "Buffer::readUint32FromBuf",
        "Buffer::readPackageHeaderFromBuf", "Buffer::writePackageHeaderToBuf", "Buffer::crc32Buf",
        "Buffer::readStreamFromBuf", "Buffer::wirteStreamToBuf", "Buffer::signImg", "Buffer::verifyImg",
        "Buffer::verifyImgFromCert",
        // VerifyDCChain
        "VerifyDCChain::VerifyDCChain", "VerifyDCChain::~VerifyDCChain", "VerifyDCChain::loadCertfile",
        "VerifyDCChain::init", "VerifyDCChain::verify", "VerifyDCChain::verifyCertificate"};
    EXPECT_EQ(expected, names);
    // The C entry point keeps its plain name; the overloads are all there.
    EXPECT_EQ(1u, raw.count("signUsbDeployC"));
    auto overloads = [&](const std::string& name) {
        size_t n = 0;
        for (const std::string& s : raw) {
            if (demangle(s).rfind(name + "(", 0) == 0) ++n;
        }
        return n;
    };
    EXPECT_EQ(4u, overloads("DigitalSign::sign"));  // key file or signer, two layouts
    EXPECT_EQ(2u, overloads("DigitalSign::verify"));
    EXPECT_EQ(2u, overloads("DigitalSign::signPrepare"));
    EXPECT_EQ(4u, overloads("DigitalSign::signFromBuffer"));
    EXPECT_EQ(2u, overloads("DigitalSign::verifyFromBuffer"));
    EXPECT_EQ(2u, overloads("DigitalSign::verifyWithPolicy"));
    EXPECT_EQ(2u, overloads("DigitalSign::verifyFromBufferWithPolicy"));
}

TEST(Exports, SonameIsMajorVersionOne) {
    const bool readelf = haveTool("readelf"), objdump = haveTool("objdump");
    if (!readelf && !objdump) GTEST_SKIP() << "neither readelf nor objdump is installed";
    bool ok = false;
    std::string dynamic = readelf ? commandOutput("readelf -d " + shellQuote(TESSEL_LIBRARY_FILE), ok)
                                  : commandOutput("objdump -p " + shellQuote(TESSEL_LIBRARY_FILE), ok);
    ASSERT_TRUE(ok);
    // readelf: "... (SONAME)  Library soname: [libtessel.so.1]"; objdump: "SONAME  libtessel.so.1".
    std::istringstream lines(dynamic);
    std::string line, soname;
    while (std::getline(lines, line)) {
        if (line.find("SONAME") == std::string::npos) continue;
        soname = line.substr(line.find_last_of(" \t") + 1);
        if (soname.size() > 2 && soname.front() == '[' && soname.back() == ']') soname = soname.substr(1, soname.size() - 2);
    }
    EXPECT_EQ("libtessel.so.1", soname) << dynamic;
}

}  // namespace
