/*
 * Produces signatures, verification verdicts and whole containers through OpenSSL's API or its
 * command-line tool, as an independent measure for the library. OpenSSL failures come back as
 * empty results, false or -1, while the file helpers may still throw. Both container layouts are
 * built by signedContainer, which signs first and computes the CRC last. OpensslSigner instead
 * offers a callback that signs a digest computed by its caller.
 */
#include "support/openssl_oracle.h"

#include "support/owned.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace testing_support {
namespace {

using PkeyPtr = tessel::EvpPkeyPtr;
using MdCtxPtr = tessel::EvpMdCtxPtr;
using tessel::BioPtr;
using tessel::X509Ptr;
using StorePtr = tessel::X509StorePtr;
using StoreCtxPtr = tessel::X509StoreCtxPtr;

X509Ptr readCert(const std::string& file) {
    BioPtr in(BIO_new_file(file.c_str(), "r"));
    // Reads just the first certificate of the file; null means it was missing or unreadable.
    return X509Ptr(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

}  // namespace

Bytes opensslSign(const std::string& keyFile, const EVP_MD* md, const Bytes& data) {
    BioPtr in(BIO_new_file(keyFile.c_str(), "r"));
    PkeyPtr key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    size_t len = 0;
    // The first EVP_DigestSign has no output buffer and only reports the largest size the
    // signature can take.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1)
        return {};
    Bytes sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) return {};
    // ECDSA and DSA signatures vary in length and may be shorter than that maximum, so the unused
    // tail is dropped.
    sig.resize(len);
    return sig;
}

Bytes toolSignSha1(const ScratchDir& dir, const std::string& keyFile, const Bytes& data) {
    // The file names are fixed, so calls sharing a directory overwrite each other's files.
    writeFile(dir.file("oracle.in"), data);
    if (run("openssl dgst -sha1 -sign " + shellQuote(keyFile) + " -out " + shellQuote(dir.file("oracle.sig")) + " " +
            shellQuote(dir.file("oracle.in")) + " 2>/dev/null") != 0)
        return {};
    return readFile(dir.file("oracle.sig"));
}

bool toolVerifiesSha1(const ScratchDir& dir, const std::string& pubFile, const Bytes& data, const Bytes& sig) {
    writeFile(dir.file("oracle.in"), data);
    writeFile(dir.file("oracle.sig"), sig);
    return run("openssl dgst -sha1 -verify " + shellQuote(pubFile) + " -signature " + shellQuote(dir.file("oracle.sig")) +
               " " + shellQuote(dir.file("oracle.in")) + " >/dev/null 2>&1") == 0;
}

bool opensslVerifySha1(const std::string& certFile, const Bytes& data, const Bytes& sig) {
    X509Ptr cert = readCert(certFile);
    if (!cert) return false;
    PkeyPtr key(X509_get_pubkey(cert.get()));
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // A mismatch gives 0 and an error may give a negative value, so only exactly 1 counts as
    // valid.
    return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

std::vector<std::string> opensslShownChain(const ScratchDir& dir, const std::string& options, const std::string& leaf) {
    const std::string out = dir.file("oracle-verify.out");
    // The options go in unquoted so that one string can carry several; callers quote any paths
    // inside. The exit status is ignored because a refusal is read from the text, which is why
    // stderr is captured too.
    run("openssl verify -show_chain -nameopt RFC2253 " + options + " " + shellQuote(leaf) + " > " + shellQuote(out) +
        " 2>&1");
    const Bytes bytes = readFile(out);
    const std::string text(bytes.begin(), bytes.end());
    std::vector<std::string> lines;
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.rfind("depth=", 0) == 0) {
            // "depth=0: CN=leaf (untrusted)" yields "CN=leaf"; without the suffix the whole rest
            // of the line is kept.
            const std::string subject = line.substr(line.find(": ") + 2);
            lines.push_back(subject.substr(0, subject.find(" (untrusted)")));
        } else if (line.rfind("error ", 0) == 0 && line.find(" depth lookup: ") != std::string::npos) {
            // A refusal discards the subjects gathered so far.
            return {line};
        }
    }
    return lines;
}

namespace {

std::string rfc2253Subject(X509* cert) {
    BioPtr out(BIO_new(BIO_s_mem()));
    // The same name format as in opensslShownChain, so its subjects can be looked up as keys in
    // the map.
    if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0) return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    // The memory belongs to the BIO, so it is copied before the BIO is freed.
    return std::string(data, size_t(length));
}

std::string derSha256(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), md, &length) != 1) return {};
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xAF becomes "af".
        text += hex[md[i] >> 4];
        text += hex[md[i] & 15];
    }
    return text;
}

}  // namespace

std::map<std::string, std::string> certificateSha256BySubject(const std::vector<std::string>& certFiles) {
    std::map<std::string, std::string> bySubject;
    for (const std::string& file : certFiles) {
        BioPtr in(BIO_new_file(file.c_str(), "r"));
        while (in) {
            X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
            // The end of the file and an unreadable block both end this file's loop.
            if (!cert) break;
            const std::string sha256 = derSha256(cert.get());
            const auto [it, added] = bySubject.emplace(rfc2253Subject(cert.get()), sha256);
            // Meeting the same certificate again changes nothing. Once marked, an entry stays
            // "ambiguous", since no digest equals that word.
            if (!added && it->second != sha256) it->second = "ambiguous";
        }
    }
    return bySubject;
}

bool opensslChains(const std::string& certFile, const std::string& caFile) {
    X509Ptr cert = readCert(certFile), ca = readCert(caFile);
    StorePtr store(X509_STORE_new());
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    // The store holds the CA alone and no intermediates are passed, so a chain that needs one
    // fails.
    if (!cert || !ca || !store || !ctx || X509_STORE_add_cert(store.get(), ca.get()) != 1 ||
        X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) != 1)
        return false;
    return X509_verify_cert(ctx.get()) == 1;
}

Bytes traditionalPem(const std::string& keyFile) {
    BioPtr in(BIO_new_file(keyFile.c_str(), "r")), out(BIO_new(BIO_s_mem()));
    PkeyPtr key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
    // A null cipher writes the key unencrypted.
    if (!key || !out ||
        PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    char* data = nullptr;
    const long n = BIO_get_mem_data(out.get(), &data);
    return Bytes(data, data + n);
}

namespace {

// The header, the length-prefixed payloads, then sign_len and the signature
// over bytes 8 to the end of the last payload, and the CRC over all of it.
Bytes signedContainer(uint32_t type, const std::vector<const Bytes*>& payloads, const std::string& keyFile) {
    // The header is 16 bytes: magic at 0, CRC at 4, version at 8, type at 12. The CRC stays zero
    // until fixCrc fills it.
    Bytes c(16);
    putLe32(c, 0, 0x454E5552u);  // "RUNE"
    putLe32(c, 8, 1);
    putLe32(c, 12, type);
    for (const Bytes* payload : payloads) {
        Bytes len(4);
        putLe32(len, 0, static_cast<uint32_t>(payload->size()));
        c.insert(c.end(), len.begin(), len.end());
        c.insert(c.end(), payload->begin(), payload->end());
    }
    // Signed before its own length and bytes are appended, so it covers neither. With one
    // 1000-byte payload, c holds 16 + 4 + 1000 = 1020 bytes, the signature covers the 1012 from
    // byte 8, and its length goes at offset 1020.
    const Bytes sig = opensslSignSha1(keyFile, Bytes(c.begin() + 8, c.end()));
    if (sig.empty()) return {};
    Bytes len(4);
    putLe32(len, 0, static_cast<uint32_t>(sig.size()));
    c.insert(c.end(), len.begin(), len.end());
    c.insert(c.end(), sig.begin(), sig.end());
    fixCrc(c);
    return c;
}

}  // namespace

Bytes certLayoutContainer(uint32_t type, const Bytes& cert, const Bytes& image, const std::string& keyFile) {
    return signedContainer(type, {&cert, &image}, keyFile);
}

Bytes plainLayoutContainer(uint32_t type, const Bytes& image, const std::string& keyFile) {
    return signedContainer(type, {&image}, keyFile);
}

Bytes forgedDeveloperContainer(size_t headSize, uint32_t seed, Bytes& image) {
    image = randomBytes(headSize, seed);
    // Lines are 63 letters and a newline, and the last byte is a newline too, so the certificate
    // added next starts on its own line. A head of 100 bytes has newlines at 63 and 99.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = (i % 64 == 63 || i + 1 == image.size()) ? '\n' : static_cast<unsigned char>('A' + image[i] % 26);
    const Bytes attacker = readFile(fixture("self-signed.pem"));
    image.insert(image.end(), attacker.begin(), attacker.end());
    return certLayoutContainer(0, readFile(fixture("dev.pem")), image, fixture("rogue.key"));
}

OpensslSigner::OpensslSigner(const std::string& keyFile) : key_(nullptr) {
    // A failed load leaves key_ null, which loaded() reports.
    BioPtr in(BIO_new_file(keyFile.c_str(), "r"));
    if (in) key_ = PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr);
}

OpensslSigner::~OpensslSigner() { EVP_PKEY_free(key_); }

// self is the OpensslSigner that signer() stored in the Signer, so that object must outlive its
// use.
int OpensslSigner::sign(void* self, const unsigned char* digest, uint32_t length, unsigned char* sig,
                        uint32_t capacity) {
    tessel::EvpPkeyCtxPtr ctx(
        EVP_PKEY_CTX_new(static_cast<OpensslSigner*>(self)->key_, nullptr));
    // Goes in as the buffer's capacity and comes out as the signature's length; a buffer that is
    // too small makes the signing fail with -1.
    size_t sigLen = capacity;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_sign(ctx.get(), sig, &sigLen, digest, length) != 1)
        return -1;
    return static_cast<int>(sigLen);
}

}  // namespace testing_support
