#include "diagnosis.h"

#include "certificate_info.h"
#include "files.h"
#include "input_files.h"
#include "keys.h"
#include "outcome.h"

#include <tessel.h>

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <vector>

namespace tool {
namespace {

// The slot's first certificate, parsed for the checks the tool makes on it.
X509Ptr slotCertificate(const PackageInspection& r) {
    if (r.certificates.empty()) return nullptr;
    const std::vector<unsigned char>& der = r.certificates.front().der;
    return parseCertificate(der.data(), der.size());
}

std::string keySource(const std::string& what, const EVP_PKEY* key) {
    return what + " (key " + keyFingerprint(key) + ")";
}

// What is wrong with the -p or -C file itself, if anything.
std::optional<std::string> trustFileProblem(const VerifyInputs& in, const KeyFile& f) {
    const std::string& t = in.trust;
    if (in.certificateLayout) {
        if (f.firstCertificate) return std::nullopt;
        if (f.holdsPrivateKey()) return t + " is a private key; -C takes the CA certificate";
        if (f.publicKey || f.pkcs1PublicKey) return t + " is a public key; -C takes the CA certificate";
        if (f.der) return t + " is DER (binary); -C takes PEM: openssl x509 -inform DER -in " + t + " -out " + t + ".pem";
        return t + " holds no PEM X.509 certificate; -C takes the CA certificate";
    }
    if (f.holdsPrivateKey()) return t + " is a private key; -p takes the public key: openssl pkey -in " + t + " -pubout";
    if (f.publicKey && f.key && !isRsa(f.key.get()))
        return t + " holds " + keyTypePhrase(f.key.get()) + "; packages are signed with RSA keys only";
    if (f.publicKey) return std::nullopt;
    if (f.pkcs1PublicKey)
        return t + " is an RSA public key in PKCS #1 form; -p takes the BEGIN PUBLIC KEY form: openssl rsa -RSAPublicKey_in -in " +
               t + " -pubout";
    if (f.certificate)
        return t + " is a certificate; -p takes a public key: openssl x509 -in " + t + " -pubkey -noout";
    if (f.der) return t + " is DER (binary); -p takes PEM: openssl pkey -pubin -inform DER -in " + t + " -out " + t + ".pem";
    return t + " holds no PEM public key";
}

std::optional<std::string> layoutProblem(const VerifyInputs& in, const PackageInspection& r) {
    const LayoutInspection& chosen = in.certificateLayout ? r.certificate : r.plain;
    const LayoutInspection& other = in.certificateLayout ? r.plain : r.certificate;
    // Writers end every package with its signature: a layout that fits only
    // with bytes left over is the other layout read the wrong way.
    if (chosen.fit == LayoutFit::EXACT || other.fit != LayoutFit::EXACT) return std::nullopt;
    return in.package + (in.certificateLayout ? " has the plain layout; verify it with -p PUBKEY"
                                                  : " has the certificate layout; verify it with -C CACERT");
}

std::optional<std::string> sizeProblem(const VerifyInputs& in, const PackageInspection& r) {
    const LayoutInspection& chosen = in.certificateLayout ? r.certificate : r.plain;
    if (chosen.fit != LayoutFit::BROKEN) return std::nullopt;
    return in.package + " does not fit the " + layoutName(chosen) + " layout: " + chosen.sentence;
}

std::optional<std::string> certificateProblem(const VerifyInputs& in, const PackageInspection& r,
                                              const KeyFile& trust) {
    const LayoutInspection& l = r.certificate;
    if (!l.hasCertificateOffset || !trust.firstCertificate) return std::nullopt;
    X509Ptr dev = slotCertificate(r);
    if (!dev) return "the certificate embedded in " + in.package + " is not a readable X.509 certificate";
    const std::string label =
        "the developer certificate in " + in.package + " (" + nameText(X509_get_subject_name(dev.get())) + ")";
    return chainProblem(dev.get(), label, trust.firstCertificate.get(), in.trust);
}

std::optional<std::string> signatureProblem(const VerifyInputs& in, const FileBytes& bytes, const PackageInspection& r,
                                            const KeyFile& trust) {
    const LayoutInspection& l = in.certificateLayout ? r.certificate : r.plain;
    std::optional<SignedParts> parts = signedParts(l);
    if (!parts) return std::nullopt;
    X509Ptr embedded;
    if (in.certificateLayout) embedded = slotCertificate(r);
    const bool dev = r.hasSignType && r.signType == SIGN_TYPE_DEV;
    EVP_PKEY* key = nullptr;
    std::string what;
    if (!in.certificateLayout) {
        key = trust.key.get(), what = in.trust;
    } else if (dev) {
        key = embedded ? X509_get0_pubkey(embedded.get()) : nullptr, what = "the certificate embedded in " + in.package;
    } else {
        key = trust.firstCertificate ? X509_get0_pubkey(trust.firstCertificate.get()) : nullptr, what = in.trust;
    }
    if (key == nullptr) return std::nullopt;
    if (!isRsa(key)) return what + " holds " + keyTypePhrase(key) + "; packages are signed with RSA keys only";
    switch (matchSignature(bytes.data(), *parts, key)) {
    case SignatureMatch::Verifies: return std::nullopt;
    case SignatureMatch::ChangedContents:
        return "the signature in " + in.package + " was made with " + keySource(what, key) +
               " over other contents: the package changed after signing";
    case SignatureMatch::OtherKey: break;
    }
    EVP_PKEY* embeddedKey = embedded ? X509_get0_pubkey(embedded.get()) : nullptr;
    if (in.certificateLayout && !dev && isRsa(embeddedKey) &&
        matchSignature(bytes.data(), *parts, embeddedKey) == SignatureMatch::Verifies)
        return in.package + " was signed with the key of its embedded certificate (" + keyFingerprint(embeddedKey) +
               "), but type " + std::to_string(r.signType) + " is checked with the key of " + in.trust + " (" +
               keyFingerprint(key) + ")";
    return in.package + " was signed with a different key than " + keySource(what, key);
}

}  // namespace

std::optional<SignedParts> signedParts(const LayoutInspection& layout) {
    if (layout.fit == LayoutFit::BROKEN) return std::nullopt;
    const PackageField* image = fieldNamed(layout, "image");
    const PackageField* signature = fieldNamed(layout, "signature");
    if (image == nullptr || signature == nullptr) return std::nullopt;
    SignedParts p;
    p.coveredEnd = image->offset + image->size;
    p.signatureOffset = signature->offset;
    p.signatureSize = signature->size;
    return p;
}

SignatureMatch matchSignature(const unsigned char* data, const SignedParts& parts, EVP_PKEY* key) {
    const unsigned char* sig = data + parts.signatureOffset;
    const size_t sigSize = static_cast<size_t>(parts.signatureSize);
    MdCtxPtr md(EVP_MD_CTX_new());
    if (md && EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA1", nullptr, nullptr, key, nullptr) == 1 &&
        EVP_DigestVerify(md.get(), sig, sigSize, data + parts.coveredBegin,
                         static_cast<size_t>(parts.coveredEnd - parts.coveredBegin)) == 1)
        return SignatureMatch::Verifies;
    // Undoing the RSA operation succeeds, padding and all, only with the key
    // that made the signature: then the signed bytes are what changed.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    std::vector<unsigned char> recovered(static_cast<size_t>(EVP_PKEY_get_size(key)) + 1);
    size_t recoveredSize = recovered.size();
    const bool ours = ctx && EVP_PKEY_verify_recover_init(ctx.get()) == 1 &&
                      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                      EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &recoveredSize, sig, sigSize) == 1;
    ERR_clear_error();
    return ours ? SignatureMatch::ChangedContents : SignatureMatch::OtherKey;
}

std::optional<std::string> explainRefusal(const VerifyInputs& in, int rc) {
    if (rc == RC_BAD_MAGIC || rc == RC_VERSION_TOO_NEW || rc == RC_BAD_CHECKSUM || rc == RC_NO_MEMORY ||
        rc == RC_WRITE_FAILED)
        return std::nullopt;
    KeyFile trust;
    try {
        trust = examineKeyFile(trustFileRole(in.certificateLayout, rc), in.trust);
    } catch (const ToolError& e) {
        return std::string(e.what());
    }
    if (auto problem = trustFileProblem(in, trust)) return problem;
    try {
        const PackageInspection r = inspectFile(in.package, {"the package", rc, rc});
        if (!r.withinSizeLimit)
            return in.package + " is " + std::to_string(r.fileSize) + " bytes, beyond the 2 GiB container limit";
        if (auto problem = layoutProblem(in, r)) return problem;
        if (rc == RC_OUT_OF_BOUNDS || rc == RC_READ_FAILED) return sizeProblem(in, r);
        if (rc == RC_DEV_CERT_INVALID) return in.policy ? std::nullopt : certificateProblem(in, r, trust);
        if (rc == RC_SIGNATURE_INVALID) return signatureProblem(in, FileBytes(in.package, {"the package", rc, rc}), r, trust);
    } catch (const ToolError&) {
        // The package went away or cannot be read: the library's code stands.
    }
    return std::nullopt;
}

PkeyPtr keyThatVerified(const VerifyInputs& in) {
    PkeyPtr key;
    try {
        KeyFile trust = examineKeyFile(trustFileRole(in.certificateLayout, EXIT_OTHER), in.trust);
        if (!in.certificateLayout) return std::move(trust.key);
        const PackageInspection head = inspectFile(in.package, {"the package", EXIT_OTHER, EXIT_OTHER});
        X509Ptr certificate = slotCertificate(head);
        if (head.hasSignType && head.signType == SIGN_TYPE_DEV && certificate) {
            key.reset(X509_get_pubkey(certificate.get()));
        } else if (trust.firstCertificate) {
            key.reset(X509_get_pubkey(trust.firstCertificate.get()));
        }
    } catch (const ToolError&) {
    }
    return key;
}

}  // namespace tool
