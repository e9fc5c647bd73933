#include "keys.h"

#include "digest.h"
#include "files.h"
#include "input_files.h"
#include "outcome.h"
#include "pin_prompt.h"

#include <tessel.h>

#include "error.h"
#include "token.h"
#include "uri.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>
#include <ctime>

namespace tool {
namespace {

constexpr int kWarnDays = 30;


std::string nowText() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

// The sentence for a validity period that does not hold now.
std::optional<std::string> validityProblem(const X509* cert, const std::string& label) {
    const ASN1_TIME* from = X509_get0_notBefore(cert);
    const ASN1_TIME* until = X509_get0_notAfter(cert);
    if (from == nullptr || until == nullptr) return label + " has an unreadable validity period";
    const CertificateFacts facts = factsOf(cert);
    if (X509_cmp_current_time(from) > 0)
        return label + " is not valid before " + facts.notBefore + " while this machine's clock says " + nowText();
    if (X509_cmp_current_time(until) < 0) return label + " expired on " + facts.notAfter;
    return std::nullopt;
}

void warnWhenExpiringSoon(const X509* cert, const std::string& label) {
    int days = 0, seconds = 0;
    const ASN1_TIME* until = X509_get0_notAfter(cert);
    if (until == nullptr || ASN1_TIME_diff(&days, &seconds, nullptr, until) != 1) return;
    if (days >= kWarnDays) return;
    const std::string when = days == 0 ? "in less than a day" : days == 1 ? "in 1 day" : "in " + std::to_string(days) + " days";
    printWarning("sign", label + " expires on " + factsOf(cert).notAfter + ", " + when);
}

}  // namespace

namespace {

// The library describes the file; the tool keeps the public key and the
// first certificate to check them against the other inputs.
KeyFile examineBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    KeyFileDescription d;
    if (describeKeyFileBytes(bytes.data(), bytes.size(), d) != RC_OK) throw std::bad_alloc();
    KeyFile f;
    f.path = path;
    f.der = d.kind == KeyFileKind::DER;
    f.privateKey = d.privateKey;
    f.encryptedKey = d.encryptedKey;
    f.publicKey = d.publicKey;
    f.pkcs1PublicKey = d.pkcs1PublicKey;
    f.certificate = d.certificates > 0;
    f.certificates = d.certificates;
    f.privateKeyRead = d.privateKeyRead;
    f.foreignText = d.foreignText;
    const unsigned char* p = d.publicKeyDer.data();
    if (!d.publicKeyDer.empty()) f.key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(d.publicKeyDer.size())));
    p = d.firstCertificateDer.data();
    if (!d.firstCertificateDer.empty())
        f.firstCertificate.reset(d2i_X509(nullptr, &p, static_cast<long>(d.firstCertificateDer.size())));
    ERR_clear_error();
    return f;
}

}  // namespace

KeyFile examineKeyFile(const InputRole& role, const std::string& path) {
    return examineBytes(path, InputFile(role, path).readAll(kLargestKeyFile));
}

InputRole trustFileRole(bool certificateLayout, int status) {
    return {certificateLayout ? "the CA certificate" : "the public key", status};
}

std::string keyTypeOf(const EVP_PKEY* key) {
    const char* name = key != nullptr ? EVP_PKEY_get0_type_name(key) : nullptr;
    return name != nullptr ? name : "unknown";
}

bool isRsa(const EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "RSA"); }

std::string keyTypePhrase(const EVP_PKEY* key) { return keyPhrase(keyTypeOf(key)); }

PkeyPtr requireSigningKey(const std::string& path) {
    KeyFile f = examineKeyFile({"the private key", RC_SIGN_FAILED}, path);
    auto refuse = [](const std::string& sentence) { return ToolError(sentence, RC_SIGN_FAILED); };
    if (f.privateKey && !f.privateKeyRead) throw refuse(path + " holds a private key block that cannot be read");
    if (f.privateKey && !isRsa(f.key.get()))
        throw refuse(path + " holds " + keyTypePhrase(f.key.get()) + "; packages are signed with RSA keys only");
    if (f.privateKey) return std::move(f.key);
    if (f.encryptedKey)
        throw refuse(path + " is encrypted; decrypt it first: openssl pkey -in " + path + " -out " + path + ".plain");
    if (f.publicKey || f.pkcs1PublicKey) throw refuse(path + " is a public key; -k takes the private key");
    if (f.certificate) throw refuse(path + " is a certificate; -k takes the private key");
    if (f.der)
        throw refuse(path + " is DER (binary); -k takes PEM: openssl pkey -inform DER -in " + path + " -out " + path +
                     ".pem");
    throw refuse(path + " holds no PEM private key");
}

namespace {

// The checks a developer certificate passes wherever it comes from; `shown`
// names it in the sentences.
void checkDeveloperCertificate(const X509* cert, const std::string& shown, const EVP_PKEY* signingKey, bool devType) {
    const std::string label = "the developer certificate " + shown;
    if (auto problem = validityProblem(cert, label)) throw ToolError(*problem, RC_DEV_CERT_INVALID);
    const EVP_PKEY* certified = X509_get0_pubkey(cert);
    if (devType && signingKey != nullptr && (certified == nullptr || EVP_PKEY_eq(certified, signingKey) != 1))
        throw ToolError(shown + " certifies the key " + keyFingerprint(certified) + ", not the signing key " +
                            keyFingerprint(signingKey) + "; the package could never verify",
                        RC_SIGN_FAILED);
    warnWhenExpiringSoon(cert, label);
}

}  // namespace

namespace {

// A file whose bytes go into the certificate slot as they are (`option`
// names it in the sentences): PEM certificates and the text openssl writes
// around them, no private key, since whatever else is in it would be
// published with every package.
KeyFile embeddableCertificates(const InputRole& role, const std::string& option, const std::string& path,
                               std::vector<unsigned char>& bytes) {
    bytes = InputFile(role, path).readAll(kLargestKeyFile);
    KeyFile f = examineBytes(path, bytes);
    if (f.holdsPrivateKey())
        throw ToolError(path + " holds a private key; embedding it would publish a private key", RC_SIGN_FAILED);
    if (!f.firstCertificate) {
        if (f.der)
            throw ToolError(path + " is DER (binary); " + option + " takes PEM: openssl x509 -inform DER -in " + path +
                                " -out " + path + ".pem",
                            RC_SIGN_FAILED);
        throw ToolError(path + " holds no PEM X.509 certificate", RC_SIGN_FAILED);
    }
    if (!f.foreignText.empty())
        throw ToolError(path + " holds " + f.foreignText + "; " + option +
                            " takes PEM certificates and the text openssl writes around them, nothing else",
                        RC_SIGN_FAILED);
    return f;
}

}  // namespace

X509Ptr requireDeveloperCertificate(const std::string& path, const EVP_PKEY* signingKey, bool devType,
                                    std::vector<unsigned char>* embedded, int* certificates) {
    std::vector<unsigned char> bytes;
    KeyFile f = embeddableCertificates({"the developer certificate", RC_SIGN_FAILED}, "-c", path,
                                       bytes);
    checkDeveloperCertificate(f.firstCertificate.get(), path, signingKey, devType);
    if (embedded != nullptr) *embedded = std::move(bytes);
    if (certificates != nullptr) *certificates = f.certificates;
    return std::move(f.firstCertificate);
}

std::vector<unsigned char> requireIntermediateFile(const std::string& path) {
    std::vector<unsigned char> bytes;
    embeddableCertificates({"the intermediate", RC_SIGN_FAILED}, "--intermediate", path, bytes);
    return bytes;
}

bool namesTokenObject(const std::string& given) { return tessel::pkcs11::isPkcs11Uri(given); }

std::string shownTokenObject(const std::string& uri) {
    try {
        const tessel::pkcs11::Uri u = tessel::pkcs11::parseUri(uri);
        std::string shown = "pkcs11:";
        if (u.token || u.manufacturer || u.serial || u.model) shown += u.tokenSelector();
        if (u.object || u.id) shown += (shown.size() > 7 ? ";" : "") + u.objectSelector();
        return shown;
    } catch (const tessel::pkcs11::Error&) {
        return tessel::pkcs11::redactedUri(uri);
    }
}

void refuseMistypedTokenUri(const std::string& option, const std::string& given) {
    if (tessel::pkcs11::looksLikeMistypedUri(given))
        throw ToolError(option + " looks like a token URI but does not start with pkcs11: " +
                            tessel::pkcs11::redactedUri(given),
                        RC_SIGN_FAILED);
}

namespace {

// The pin-source file is read here, as every other input is: the token
// library would read it by name, and wait on a FIFO or fill memory from a
// device.
void readPinSource(tessel::pkcs11::Uri& uri) {
    if (!uri.pinSource) return;
    std::vector<unsigned char> bytes =
        InputFile({"the PIN file", RC_SIGN_FAILED}, *uri.pinSource).readAll(kLargestPinFile);
    std::string text(bytes.begin(), bytes.end());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    tessel::pkcs11::Pin pin = tessel::pkcs11::pinFromFileText(text);
    OPENSSL_cleanse(&text[0], text.size());
    if (pin.size() == 0) throw ToolError("the PIN file " + *uri.pinSource + " holds no PIN", RC_SIGN_FAILED);
    uri.pinValue.emplace(std::move(pin));
    uri.pinSource.reset();
}

// The URI `option` gives, its PIN file read.
tessel::pkcs11::Uri tokenUri(const std::string& option, const std::string& given) {
    tessel::pkcs11::Uri uri;
    try {
        uri = tessel::pkcs11::parseUri(given);
    } catch (const tessel::pkcs11::Error& e) {
        throw ToolError(option + ": " + e.what(), RC_SIGN_FAILED);
    }
    readPinSource(uri);
    return uri;
}

}  // namespace

SigningKey::SigningKey() = default;
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

EVP_PKEY* SigningKey::key() const { return token ? token->publicKey() : file.get(); }

SigningKey requireSigningKeyOrToken(const std::string& given) {
    SigningKey k;
    if (!namesTokenObject(given)) {
        k.shown = given;
        k.file = requireSigningKey(given);
        return k;
    }
    k.shown = shownTokenObject(given);
    const tessel::pkcs11::Uri uri = tokenUri("-k", given);
    // A person at the terminal is asked for a PIN that nothing else gives.
    tessel::pkcs11::setPinPrompt(askPinAtTerminal);
    try {
        k.token = std::make_unique<tessel::pkcs11::TokenKey>(uri);
    } catch (const tessel::pkcs11::Error& e) {
        throw ToolError(e.what(), RC_SIGN_FAILED);
    }
    return k;
}

std::string tokenSignerProblem(const SigningKey& key) {
    if (!key.token || key.token->lastError().empty()) return "";
    return key.token->lastError();
}

X509Ptr requireTokenCertificate(const std::string& uri, const EVP_PKEY* signingKey, bool devType, std::string& pem) {
    const std::string shown = shownTokenObject(uri);
    X509Ptr cert;
    const tessel::pkcs11::Uri u = tokenUri("-c", uri);
    try {
        cert = tessel::pkcs11::readCertificate(u);
    } catch (const tessel::pkcs11::Error& e) {
        throw ToolError(e.what(), RC_SIGN_FAILED);
    }
    checkDeveloperCertificate(cert.get(), shown, signingKey, devType);
    BioPtr bio(BIO_new(BIO_s_mem()));
    char* text = nullptr;
    if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1)
        throw ToolError("the certificate " + shown + " cannot be written as PEM", RC_SIGN_FAILED);
    const long len = BIO_get_mem_data(bio.get(), &text);
    pem.assign(text, static_cast<size_t>(len));
    return cert;
}

X509Ptr requireCaCertificate(const std::string& path, int status) {
    KeyFile f = examineKeyFile({"the CA certificate", status}, path);
    if (f.firstCertificate) return std::move(f.firstCertificate);
    if (f.holdsPrivateKey()) throw ToolError(path + " is a private key, not the CA certificate", status);
    if (f.publicKey || f.pkcs1PublicKey) throw ToolError(path + " is a public key, not the CA certificate", status);
    if (f.der)
        throw ToolError(path + " is DER (binary); the CA certificate must be PEM: openssl x509 -inform DER -in " + path +
                            " -out " + path + ".pem",
                        status);
    throw ToolError(path + " holds no PEM X.509 certificate", status);
}

std::optional<std::string> chainProblem(X509* cert, const std::string& label, X509* ca, const std::string& caPath) {
    std::string problem;
    if (developerCertificateProblem(cert, label, ca, caPath, problem) != RC_OK) throw std::bad_alloc();
    if (problem.empty()) return std::nullopt;
    return problem;
}

std::string keyFingerprint(const EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int len = key != nullptr ? i2d_PUBKEY(key, &der) : -1;
    if (len <= 0) return "unknown";
    OpenSslBytes owned(der);
    return sha256Of(der, static_cast<size_t>(len));
}

CertificateFacts factsOf(const X509* cert) {
    CertificateFacts facts;
    // The library reads the certificate only.
    if (certificateFactsOf(const_cast<X509*>(cert), facts) == RC_NO_MEMORY) throw std::bad_alloc();
    return facts;
}

std::string publicKeyPem(const EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return "";
    char* text = nullptr;
    long len = BIO_get_mem_data(bio.get(), &text);
    return len > 0 ? std::string(text, static_cast<size_t>(len)) : std::string();
}

}  // namespace tool
