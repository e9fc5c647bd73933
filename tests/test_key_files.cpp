// What a key or certificate file holds, as the library describes it for its
// callers: the kind by the PEM blocks, the key the file yields and its first
// certificate, each held against what openssl makes of the same file.
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/files.h"
#include "tessel.h"

using namespace testing_support;

namespace {

std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The DER openssl writes for `what` of `file` ("pkey -pubout", "x509").
Bytes opensslDer(const ScratchDir& dir, const std::string& command, const std::string& file) {
    const std::string out = dir.file("openssl.der");
    ::unlink(out.c_str());
    if (run("openssl " + command + " -in " + shellQuote(file) + " -outform DER -out " + shellQuote(out) +
            " 2>/dev/null") != 0)
        return {};
    return readFile(out);
}

TEST(KeyFiles, EachFileIsDescribedAsOpensslReadsIt) {
    ScratchDir dir;
    const std::string derCert = dir.file("dev.der"), empty = dir.file("empty"), text = dir.file("text"),
                      certThenPub = dir.file("cert-pub.pem"), certThenKey = dir.file("cert-key.pem");
    writeFile(certThenPub, textOf(readFile(fixture("dev.pem"))) + textOf(readFile(fixture("rsa2048.pub"))));
    writeFile(certThenKey, textOf(readFile(fixture("dev.pem"))) + textOf(readFile(fixture("dev.key"))));
    writeFile(derCert, opensslDer(dir, "x509", fixture("dev.pem")));
    writeFile(empty, std::string());
    writeFile(text, std::string("just some words\n"));
    struct Row {
        std::string file;
        KeyFileKind kind;
        std::string keyType;
        std::string publicKeyFrom;   // openssl command whose DER of the file the key must be
        std::string publicKeyFile;   // the file for that command, when not the row's
        std::string certificateFrom; // the file whose first certificate must be the one
        int certificates;
        std::string phrase;
    };
    const Row rows[] = {
        {fixture("dev.key"), KeyFileKind::PRIVATE_KEY, "RSA", "pkey -pubout", "", "", 0, "is a private key"},
        {fixture("ec.key"), KeyFileKind::PRIVATE_KEY, "EC", "pkey -pubout", "", "", 0, "is a private key"},
        {fixture("rsa2048-encrypted.key"), KeyFileKind::ENCRYPTED_PRIVATE_KEY, "", "", "", "", 0,
         "is an encrypted private key"},
        {fixture("dev.pub"), KeyFileKind::PUBLIC_KEY, "RSA", "pkey -pubin", "", "", 0, "holds an RSA key"},
        {fixture("ec.pub"), KeyFileKind::PUBLIC_KEY, "EC", "pkey -pubin", "", "", 0, "holds an EC key"},
        {fixture("rsa2048-pkcs1.pub"), KeyFileKind::PKCS1_PUBLIC_KEY, "RSA", "pkey -pubin", fixture("rsa2048.pub"), "",
         0, "is an RSA public key in PKCS #1 form (BEGIN RSA PUBLIC KEY)"},
        {fixture("dev.pem"), KeyFileKind::CERTIFICATE, "RSA", "pkey -pubin", fixture("dev.pub"), fixture("dev.pem"), 1,
         "is a certificate"},
        {fixture("two-certs.pem"), KeyFileKind::CERTIFICATE, "RSA", "", "", fixture("self-signed.pem"), 2,
         "is a certificate"},
        // The first block decides, unless a private key follows.
        {certThenPub, KeyFileKind::CERTIFICATE, "RSA", "pkey -pubin", fixture("rsa2048.pub"), fixture("dev.pem"), 1,
         "is a certificate"},
        {certThenKey, KeyFileKind::PRIVATE_KEY, "RSA", "pkey -pubout", fixture("dev.key"), fixture("dev.pem"), 1,
         "is a private key"},
        {derCert, KeyFileKind::DER, "", "", "", "", 0, "is DER (binary), not PEM"},
        {empty, KeyFileKind::EMPTY, "", "", "", "", 0, "is empty"},
        {text, KeyFileKind::NO_PEM, "", "", "", "", 0, "holds no PEM block of use"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const Bytes bytes = readFile(row.file);
        KeyFileDescription d;
        ASSERT_EQ(RC_OK, describeKeyFileBytes(bytes.data(), bytes.size(), d));
        EXPECT_EQ(row.kind, d.kind);
        EXPECT_EQ(row.keyType, d.keyType);
        EXPECT_EQ(row.certificates, d.certificates);
        EXPECT_EQ(row.phrase, d.phrase);
        EXPECT_EQ(row.keyType.empty(), d.publicKeyDer.empty());
        if (row.kind == KeyFileKind::PRIVATE_KEY) {
            EXPECT_TRUE(d.privateKeyRead);
        }
        if (!row.publicKeyFrom.empty()) {
            const Bytes expected =
                opensslDer(dir, row.publicKeyFrom, row.publicKeyFile.empty() ? row.file : row.publicKeyFile);
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(expected, Bytes(d.publicKeyDer.begin(), d.publicKeyDer.end()));
        }
        if (!row.certificateFrom.empty()) {
            EXPECT_EQ(opensslDer(dir, "x509", row.certificateFrom),
                      Bytes(d.firstCertificateDer.begin(), d.firstCertificateDer.end()));
        } else {
            EXPECT_TRUE(d.firstCertificateDer.empty());
        }
    }
}

// A file of certificates is embedded as it is: what else it holds is named,
// and the text openssl writes around certificates is not.
TEST(KeyFiles, WhatACertificateFileHoldsBesidesCertificatesIsNamed) {
    ScratchDir dir;
    const std::string cert = textOf(readFile(fixture("dev.pem")));
    const std::string withText = dir.file("with-text.pem");
    ASSERT_EQ(0, run("openssl x509 -in " + shellQuote(fixture("dev.pem")) + " -text -out " + shellQuote(withText) +
                     " 2>/dev/null"));
    const std::string keyBody = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj\n";
    const std::pair<std::string, std::string> rows[] = {
        {cert, ""},
        {textOf(readFile(withText)), ""},
        {textOf(readFile(fixture("two-certs.pem"))), ""},
        {cert + keyBody, "bare base64 outside any certificate block on line " +
                             std::to_string(std::count(cert.begin(), cert.end(), '\n') + 1)},
        {"\xEF\xBB\xBF" + cert, "a UTF-8 byte order mark on line 1"},
        {cert + "-----BEGIN PRIVATE KEY-----\n", "PEM armour of what looks like a private key on line " +
                                                     std::to_string(std::count(cert.begin(), cert.end(), '\n') + 1)},
    };
    for (const auto& [text, foreign] : rows) {
        SCOPED_TRACE(foreign);
        KeyFileDescription d;
        ASSERT_EQ(RC_OK, describeKeyFileBytes(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d));
        EXPECT_EQ(foreign, d.foreignText);
    }
}

// The facts of a certificate in hand, held against openssl x509.
TEST(KeyFiles, TheFactsOfACertificateInHandAreOpensslsReading) {
    ScratchDir dir;
    VerifyDCChain loader;
    X509* cert = loader.loadCertfile(fixture("dev.pem"));
    ASSERT_NE(nullptr, cert);
    CertificateFacts facts;
    EXPECT_EQ(RC_OK, certificateFactsOf(cert, facts));
    bool ok = false;
    const std::string serial = commandOutput("openssl x509 -in " + shellQuote(fixture("dev.pem")) + " -noout -serial", ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ("serial=" + facts.serial + "\n", serial);
    const std::string subject =
        commandOutput("openssl x509 -in " + shellQuote(fixture("dev.pem")) + " -noout -subject -nameopt RFC2253", ok);
    EXPECT_EQ("subject=" + facts.subject + "\n", subject);
    EXPECT_EQ(opensslDer(dir, "x509", fixture("dev.pem")), Bytes(facts.der.begin(), facts.der.end()));
    EXPECT_EQ("RSA", facts.keyType);
    X509_free(cert);
    EXPECT_EQ(RC_OPEN_FAILED, certificateFactsOf(nullptr, facts));
}

TEST(KeyFiles, KeyTypesTakeTheirArticle) {
    EXPECT_EQ("an RSA key", keyPhrase("RSA"));
    EXPECT_EQ("an EC key", keyPhrase("EC"));
    EXPECT_EQ("a DSA key", keyPhrase("DSA"));
    EXPECT_EQ("an ED25519 key", keyPhrase("ED25519"));
}

}  // namespace
