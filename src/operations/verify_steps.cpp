#include "operations/verify_steps.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "chain/chain_check.h"
#include "chain/policy_check.h"
#include "container/layout.h"
#include "operations/verify_report.h"
#include "crypto/signature_core.h"
#include "support/file_access.h"
#include "support/log.h"

namespace tessel {
namespace {

// Every trust input of the call, read before anything is written.  The
// steps judge these alone and never read a trust file again: an output that
// lands on one, or a file swapped in meanwhile, cannot change the verdict.
// A file that held nothing is reported at the step that uses it, with the
// lines it gave when that step read it.
struct TrustInputs {
    PublicKeyInHand publicKey;  // the plain layout's key file
    CertificateInHand caCert;   // the certificate layout's CA certificate file
    PolicyInputs policy;        // what a policy in force names (certificate layout)
    TrustFileContents contents; // what the file held instead, for a report
    bool keyPinned = false;     // the public key verifies whatever the layout

    TrustInputs(const VerifyRequest& request, const Layout& layout) {
        if (request.written != nullptr) {
            publicKey = std::move(request.written->publicKey);
            caCert = std::move(request.written->caCert);
            contents = request.written->contents;
            keyPinned = !request.written->caKey;
            return;
        }
        TrustFileContents* examined = request.report != nullptr ? &contents : nullptr;
        if (!layout.withCertificate) {
            publicKey = publicKeyInHand(request.trust.c_str(), examined);
            return;
        }
        caCert = certificateInHand(request.trust.c_str(), examined);
        if (request.policy != nullptr) policy.load(*request.policy, caCert.cert.get(), request.trust);
    }
};

// Calls `visit` with each file the call reads until one answers true.
template <class Visit>
bool anyInput(const VerifyRequest& request, Visit visit) {
    if (visit(request.package) || visit(request.trust)) return true;
    if (request.policy == nullptr) return false;
    for (const auto* files : {&request.policy->anchors, &request.policy->intermediates, &request.policy->crls}) {
        if (std::any_of(files->begin(), files->end(), visit)) return true;
    }
    return false;
}

// True when `output` names a file the call reads: by the same name, or
// through links or another name (same device and inode).
bool namesAnInput(const std::string& output, const VerifyRequest& request) {
    struct stat out;
    const bool exists = ::stat(output.c_str(), &out) == 0;
    return anyInput(request, [&](const std::string& input) {
        struct stat in;
        if (input == output) return true;
        return exists && ::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
    });
}

// An output written over an input would replace it: the package, or the CA
// file with the package's own certificate, which the next call then trusts.
int outputsApartFromInputs(PackageStore& store, const VerifyRequest& request, Findings& findings) {
    if (request.written != nullptr) return RC_OK;
    for (const std::string* output : {&request.imageOut, request.certOut}) {
        if (output == nullptr || (request.emptyOutputsNowhere && output->empty())) continue;
        if (namesAnInput(*output, request)) {
            logError("tessel, %s, output names an input of the call, path : %s\n", store.method(), output->c_str());
            return findings.refuse(RC_OPEN_FAILED, DecidedBy::OUTPUT_PATH, [&] {
                return "the output " + *output + " names an input of the call (by name or through a link)";
            });
        }
    }
    return RC_OK;
}

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// Magic, version and CRC-32, in that order.
int checkHeader(PackageStore& store, const PackageHeader& header, uint32_t length, Findings& findings) {
    if (header.magic != PACKAGE_MAGIC) {
        logError("tessel, %s, Invalid image block.\n", store.method());
        return findings.refuse(RC_BAD_MAGIC, DecidedBy::MAGIC, [&] {
            if (length < HEADER_SIZE)
                return findings.package() + " is " + std::to_string(length) + " bytes, shorter than the 16-byte header";
            return findings.package() + " starts with " + hex32(header.magic) + ", not the magic \"RUNE\" (" +
                   hex32(PACKAGE_MAGIC) + "): it is not a package";
        });
    }
    if (header.version >= 2) {
        logError("tessel, %s, Router version is too low, need to upgrade.\n", store.method());
        return findings.refuse(RC_VERSION_TOO_NEW, DecidedBy::VERSION, [&] {
            return findings.package() + " has version " + std::to_string(header.version) +
                   "; this library reads versions 0 and 1";
        });
    }
    const uint32_t crc = store.crc(COVERED_START, length - COVERED_START);
    if (crc != header.crc) {
        logError("tessel, %s, Image checksum is invalid.\n", store.method());
        return findings.refuse(RC_BAD_CHECKSUM, DecidedBy::CRC32, [&] {
            const std::string cut = findings.cutShort();
            if (!cut.empty()) return cut + "; its CRC-32 does not match either";
            return "the CRC-32 of bytes 8 to " + std::to_string(length) + " of " + findings.package() + " is " +
                   hex32(crc) + " but its header says " + hex32(header.crc) + ": the package changed after it was made";
        });
    }
    return RC_OK;
}

// How much of the certificate slot is parsed: never more than the first MiB.
uint32_t slotReadLength(const Layout& layout) { return std::min(layout.certLen, CERT_SLOT_READ_LIMIT); }

// The check after signing writes no copy: the payload need only lie within
// the package, as a copy out would have found.
int payloadWithin(uint32_t wordAt, uint32_t length, uint32_t packageLength) {
    return uint64_t(wordAt) + WORD_SIZE + length <= packageLength ? RC_OK : RC_OUT_OF_BOUNDS;
}

// Reads the length word at `offset` and writes the payload after it to `path`.
int extractPayload(PackageStore& store, const VerifyRequest& request, const Layout& layout, uint32_t offset,
                   const char* field, const std::string& path, uint32_t& length, Findings& findings) {
    int rc = store.readLength(offset, field, length);
    if (rc != RC_OK) return findings.lengthRefused(rc, offset, field, layout);
    const bool nowhere = request.written != nullptr ||
                         (request.publisher == nullptr && request.emptyOutputsNowhere && path.empty());
    if (nowhere) {
        rc = payloadWithin(offset, length, findings.packageLength());
    } else if (request.publisher != nullptr) {
        PublishedOutput* out = path.empty() ? nullptr : store.outputFor(*request.publisher, path);
        rc = store.extractInto(offset + WORD_SIZE, length, out, path);
    } else {
        rc = store.extract(offset + WORD_SIZE, length, path);
    }
    if (rc == RC_OK) return rc;
    logError("tessel, %s, writeBufToFile failed.\n", store.method());
    if (!findings.wanted()) return rc;
    if (uint64_t(offset) + WORD_SIZE + length > findings.report().packageSize)
        return findings.lengthRefused(rc, offset, field, layout);
    return findings.refuse(rc, DecidedBy::PAYLOAD_WRITE, [&] {
        return "the " + std::string(field == std::string("cert_size") ? "certificate" : "image") +
               " could not be written to " + path;
    });
}

// The policy's own line names the reason; it keeps the prefix of the default
// check's refusal, which callers may already look for.
X509Ptr acceptedUnderPolicy(PackageStore& store, const Layout& layout, const VerifyRequest& request,
                            const TrustInputs& trust, X509Ptr cert, ChainOutcome* outcome) {
    const VerifyPolicy& policy = *request.policy;
    CertStackPtr slot;
    // A report also counts the slot's certificates the policy left unused.
    if ((policy.chainFromPackage || outcome != nullptr) && cert)
        slot = store.certificates(layout.certAt(), slotReadLength(layout));
    Reason why;
    if (!developerCertificateAccepted(policy, trust.policy, cert.get(), slot.get(), why, outcome)) {
        logError("tessel, %s, verify developer cert failed: %s, dev_cert_path : %s\n", store.method(), why.text(),
                 request.certOut->c_str());
        return X509Ptr();
    }
    return cert;
}

// The openssl command that makes the file the layout needs out of what the
// trust file holds, when there is one.
std::string trustFileRemedy(const std::string& path, TrustFileContents::Kind kind, bool withCertificate) {
    using Kind = TrustFileContents::Kind;
    if (withCertificate)
        return kind == Kind::Der ? ": openssl x509 -inform DER -in " + path + " -out " + path + ".pem" : "";
    switch (kind) {
        case Kind::PrivateKey: return ": openssl pkey -in " + path + " -pubout";
        case Kind::Certificate: return ": openssl x509 -in " + path + " -pubkey -noout";
        case Kind::Pkcs1PublicKey: return ": openssl rsa -RSAPublicKey_in -in " + path + " -pubout";
        case Kind::Der: return ": openssl pkey -pubin -inform DER -in " + path + " -out " + path + ".pem";
        default: return "";
    }
}

// The words for a trust file that holds nothing of the kind the layout needs.
std::string trustFileWords(const VerifyRequest& request, const TrustInputs& trust, const Layout& layout) {
    const std::string remedy = trustFileRemedy(request.trust, trust.contents.kind, layout.withCertificate);
    if (layout.withCertificate)
        return "the CA certificate file " + request.trust + " " + trust.contents.phrase() +
               "; the certificate layout is verified with a PEM X.509 CA certificate" + remedy;
    return "the public key file " + request.trust + " " + trust.contents.phrase() +
           "; the plain layout is verified with a PEM RSA public key (BEGIN PUBLIC KEY)" + remedy;
}

// The chain's facts and the words of its refusal go to the report.
int chainRefused(int rc, const ChainOutcome& outcome, Findings& findings) {
    if (!findings.wanted()) return rc;
    findings.report().chain = outcome.chain;
    findings.report().rule = outcome.rule;
    return findings.refuse(rc, outcome.decidedBy, [&] { return outcome.sentence; });
}

// The key that verifies the signature when no developer certificate does:
// the plain layout's public key, or the CA certificate's key for the types
// other than SIGN_TYPE_DEV.
EVP_PKEY* verifyingKey(const Layout& layout, const TrustInputs& trust) {
    if (!layout.withCertificate || trust.keyPinned) return trust.publicKey.key.get();
    return trust.caCert.cert ? X509_get0_pubkey(trust.caCert.cert.get()) : nullptr;
}

// Under a policy, that key must be long enough, and the CA certificate that
// holds it must pass the policy's files, time and revocation checks.  A
// file without an RSA key is left to the signature check, which refuses it
// with its own lines.
int verifyingKeyAccepted(PackageStore& store, const Layout& layout, const VerifyRequest& request,
                         const TrustInputs& trust, Findings& findings) {
    if (request.policy == nullptr) return RC_OK;
    EVP_PKEY* key = verifyingKey(layout, trust);
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return RC_OK;
    Reason why;
    if (layout.withCertificate) {
        ChainOutcome outcome;
        outcome.ruleWords = request.ruleWords;
        outcome.leafRole = "the CA certificate " + request.trust;
        ChainOutcome* asked = findings.wanted() ? &outcome : nullptr;
        if (caCertificateAccepted(*request.policy, trust.policy, trust.caCert.cert.get(), why, asked)) {
            if (asked != nullptr) findings.report().chain = outcome.chain;
            return RC_OK;
        }
        logError("tessel, %s, CA certificate refused: %s, ca_cert_path : %s\n", store.method(), why.text(),
                 request.trust.c_str());
        return chainRefused(RC_DEV_CERT_INVALID, outcome, findings);
    }
    if (keyLongEnough(key, request.policy->minRsaBits, why)) return RC_OK;
    logError("tessel, %s, public key refused: %s, key path : %s\n", store.method(), why.text(),
             request.trust.c_str());
    return findings.refuse(RC_SIGNATURE_INVALID, DecidedBy::KEY_STRENGTH, [&] {
        findings.report().keySha256 = keySha256(key);
        findings.report().rule = PolicyRule::MIN_RSA_BITS;
        ChainOutcome words;
        words.ruleWords = request.ruleWords;
        return "the public key " + request.trust + " holds a " + std::to_string(EVP_PKEY_get_bits(key)) +
               "-bit RSA key, fewer than the " + std::to_string(request.policy->minRsaBits) + " bits of " +
               words.words(PolicyRule::MIN_RSA_BITS, "the policy's minimum");
    });
}

// The certificate that passes the chain check is the one whose key checks
// the signature: parsed once from the package's own bytes, never read back
// from the output file, which others may replace.  Null when it does not
// chain to the CA certificate.
X509Ptr checkedDeveloperCertificate(PackageStore& store, const Layout& layout, const VerifyRequest& request,
                                    const TrustInputs& trust, ChainOutcome* outcome) {
    X509Ptr cert = store.certificate(layout.certAt(), slotReadLength(layout));
    // The check after signing without a CA: the embedded key verifies, as a
    // device's would after its chain check.
    if (request.written != nullptr && !request.written->chain) return cert;
    if (outcome != nullptr) outcome->leafRole = "the developer certificate in " + request.package;
    if (request.policy != nullptr) return acceptedUnderPolicy(store, layout, request, trust, std::move(cert), outcome);
    // The check after signing takes the slot's further certificates as a
    // verifier given chain-from-package will; a report of the default check
    // counts them, for a refusal that says they are there.
    const bool afterSigning = request.written != nullptr;
    CertStackPtr slot;
    if (cert && (afterSigning || outcome != nullptr))
        slot = store.certificates(layout.certAt(), slotReadLength(layout));
    if (outcome != nullptr && !afterSigning && slot)
        outcome->unusedSlotCertificates = std::max(0, sk_X509_num(slot.get()) - 1);
    if (!developerCertificateChains(trust.caCert.cert.get(), request.trust, cert.get(), *request.certOut, outcome,
                                    afterSigning ? slot.get() : nullptr)) {
        logError("tessel, %s, verify developer cert failed, dev_cert_path : %s\n", store.method(),
                 request.certOut->c_str());
        return X509Ptr();
    }
    return cert;
}

// A slot longer than the store keeps is refused before it is parsed, rather
// than judged by its first part.
int slotKeptWhole(PackageStore& store, const Layout& layout, const VerifyRequest& request, Findings& findings) {
    if (layout.certLen <= store.slotLimit()) return RC_OK;
    logError("tessel, %s, certificate slot too large, cert_size : %u, package : %s\n", store.method(), layout.certLen,
             request.package.c_str());
    return findings.refuse(RC_DEV_CERT_INVALID, DecidedBy::DEVELOPER_CERTIFICATE, [&] {
        return "the certificate slot of " + request.package + " is " + std::to_string(layout.certLen) +
               " bytes, more than the " + std::to_string(store.slotLimit() >> 20) + " MiB the direct engine keeps";
    });
}

// The developer certificate's check, its chain and refusal reported.
int developerCertificateStep(PackageStore& store, const Layout& layout, const VerifyRequest& request,
                             const TrustInputs& trust, Findings& findings, X509Ptr& devCert) {
    int rc = slotKeptWhole(store, layout, request, findings);
    if (rc != RC_OK) return rc;
    ChainOutcome outcome;
    outcome.ruleWords = request.ruleWords;
    devCert = checkedDeveloperCertificate(store, layout, request, trust, findings.wanted() ? &outcome : nullptr);
    if (devCert) {
        if (findings.wanted()) findings.report().chain = outcome.chain;
        return RC_OK;
    }
    if (request.written != nullptr && !request.written->chain) {
        logError("tessel, %s, no certificate in the certificate slot, package : %s\n", store.method(),
                 request.package.c_str());
        return findings.refuse(RC_DEV_CERT_INVALID, DecidedBy::DEVELOPER_CERTIFICATE, [&] {
            return "the certificate slot of " + request.package + " holds no PEM certificate";
        });
    }
    if (findings.wanted() && !trust.caCert.cert) {
        findings.report().chain = outcome.chain;
        return findings.refuse(RC_DEV_CERT_INVALID, DecidedBy::TRUST_FILE,
                               [&] { return trustFileWords(request, trust, layout); });
    }
    if (findings.wanted() && outcome.decidedBy == DecidedBy::DEVELOPER_CERTIFICATE)
        outcome.sentence = findings.otherLayoutFits(layout) + outcome.sentence;
    return chainRefused(RC_DEV_CERT_INVALID, outcome, findings);
}

// The words for a signature that did not verify under `key`, named `what`:
// another key, or other contents under the same key.
std::string signatureWords(PackageStore& store, const Layout& layout, const VerifyRequest& request, EVP_PKEY* key,
                           const std::string& what, uint32_t signType, const unsigned char* sig, uint32_t sigLen) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return what + " holds a key of type " + keyTypeName(key) + "; packages are signed with RSA keys only";
    if (!exponentSound(key))
        return what + " holds an RSA key whose public exponent verifies forged signatures, so it verifies nothing";
    const std::string keyed = what + " (key " + keySha256(key) + ")";
    if (signatureMadeWith(key, sig, sigLen))
        return "the signature in " + request.package + " was made with " + keyed +
               " over other contents: the package changed after signing";
    if (layout.withCertificate && signType != SIGN_TYPE_DEV) {
        X509Ptr embedded = store.certificate(layout.certAt(), slotReadLength(layout));
        EVP_PKEY* embeddedKey = embedded ? X509_get0_pubkey(embedded.get()) : nullptr;
        if (embeddedKey != nullptr && signatureMadeWith(embeddedKey, sig, sigLen))
            return request.package + " was signed with the key of its embedded certificate (" +
                   keySha256(embeddedKey) + "), but type " + std::to_string(signType) + " is checked with the key of " +
                   request.trust + " (" + keySha256(key) + ")";
    }
    return request.package + " was signed with a different key than " + keyed;
}

// What the signature step decided, in the report's words: the trust file
// when it held no usable key, else the signature's own cause.
int signatureRefused(PackageStore& store, const Layout& layout, const VerifyRequest& request, const TrustInputs& trust,
                     X509* devCert, uint32_t signType, const unsigned char* sig, uint32_t sigLen, Findings& findings) {
    if (!findings.wanted()) return RC_SIGNATURE_INVALID;
    EVP_PKEY* key = devCert != nullptr ? X509_get0_pubkey(devCert) : verifyingKey(layout, trust);
    if (key == nullptr && devCert == nullptr)
        return findings.refuse(RC_SIGNATURE_INVALID, DecidedBy::TRUST_FILE,
                               [&] { return trustFileWords(request, trust, layout); });
    findings.report().keySha256 = keySha256(key);
    const std::string what = devCert != nullptr ? "the developer certificate in " + request.package
                             : layout.withCertificate && !trust.keyPinned ? "the CA certificate " + request.trust
                                                                          : "the public key " + request.trust;
    return findings.refuse(RC_SIGNATURE_INVALID, DecidedBy::SIGNATURE, [&] {
        if (key == nullptr) return what + " holds no readable key";
        return signatureWords(store, layout, request, key, what, signType, sig, sigLen);
    });
}

// The report of an accepted package: the key that verified and what it vouched for.
int accepted(const Layout& layout, const VerifyRequest& request, const TrustInputs& trust, X509* devCert,
             Findings& findings) {
    if (!findings.wanted()) return RC_OK;
    EVP_PKEY* key = devCert != nullptr ? X509_get0_pubkey(devCert) : verifyingKey(layout, trust);
    findings.report().keySha256 = keySha256(key);
    return findings.refuse(RC_OK, DecidedBy::SIGNATURE, [&] {
        const std::string devName = devCert != nullptr ? nameText(X509_get_subject_name(devCert)) : "";
        const std::string by = devCert != nullptr && trust.keyPinned && !trust.caCert.cert
                                   ? "the key of its embedded certificate " + devName
                               : devCert != nullptr ? "the developer certificate " + devName + ", which chains to " +
                                                          request.trust
                               : layout.withCertificate && !trust.keyPinned ? "the CA certificate " + request.trust
                                                                            : "the public key " + request.trust;
        return request.package + " verifies with " + by + " (key " + findings.report().keySha256 + ")";
    });
}

bool signatureValid(PackageStore& store, const Layout& layout, const TrustInputs& trust, X509* devCert,
                    const unsigned char* sig, uint32_t sigLen) {
    const uint32_t covered = layout.coveredLength();
    if (!layout.withCertificate || (trust.keyPinned && devCert == nullptr))
        return store.verifiedByPublicKey(covered, sig, sigLen, trust.publicKey);
    if (devCert != nullptr) return store.verifiedByCertificate(covered, sig, sigLen, devCert);
    return store.verifiedByCaCertificate(covered, sig, sigLen, trust.caCert);
}

}  // namespace

Opened openPackage(const VerifyRequest& request, FilePtr& file) {
    return request.packageFd >= 0 ? reopenInput(request.packageFd, file) : openInput(request.package, file);
}

int verifySteps(PackageStore& store, const VerifyRequest& request) {
    // Every file the steps open is an input no output may land on.
    const OpenedInputs inputs;
    unsigned char sig[SIGNATURE_MAX] = {};
    Findings findings(request.report, store, request);
    int rc = outputsApartFromInputs(store, request, findings);
    if (rc != RC_OK) return rc;
    Layout layout = request.certOut != nullptr ? Layout::certificate() : Layout::plain();
    const TrustInputs trust(request, layout);

    PackageHeader header{};
    uint32_t length = 0;
    if ((rc = store.load(request.package, header, length)) != RC_OK) return findings.loadRefused(rc);
    findings.header(header, length);
    if ((rc = checkHeader(store, header, length, findings)) != RC_OK) return rc;

    X509Ptr devCert;
    if (layout.withCertificate) {
        rc = extractPayload(store, request, layout, layout.certSizeAt(), "cert_size", *request.certOut, layout.certLen,
                            findings);
        if (rc != RC_OK) return rc;
        findings.place(&VerificationReport::certificate, layout.certAt(), layout.certLen);
        // Any other type verifies with the CA certificate's key directly.
        if (header.signType == SIGN_TYPE_DEV) {
            if ((rc = developerCertificateStep(store, layout, request, trust, findings, devCert)) != RC_OK) return rc;
        } else if ((rc = verifyingKeyAccepted(store, layout, request, trust, findings)) != RC_OK) {
            return rc;
        }
    } else if ((rc = verifyingKeyAccepted(store, layout, request, trust, findings)) != RC_OK) {
        return rc;
    }
    if ((rc = extractPayload(store, request, layout, layout.packageSizeAt(), "package_size", request.imageOut,
                             layout.imageLen, findings)) != RC_OK)
        return rc;
    findings.place(&VerificationReport::image, layout.imageAt(), layout.imageLen);
    uint32_t sigLen = 0;
    if ((rc = store.readSignature(layout.signLenAt(), sig, sigLen)) != RC_OK)
        return findings.lengthRefused(rc, layout.signLenAt(), "sign_len", layout);
    findings.place(&VerificationReport::signature, layout.signatureAt(), sigLen);
    if (!signatureValid(store, layout, trust, devCert.get(), sig, sigLen)) {
        logError("tessel, %s, Image verify failed, not formal image.\n", store.method());
        return signatureRefused(store, layout, request, trust, devCert.get(), header.signType, sig, sigLen, findings);
    }
    if (request.payloadDigests && findings.wanted()) {
        findings.report().image.sha256 = store.payloadSha256(layout.imageAt(), layout.imageLen);
        if (layout.withCertificate)
            findings.report().certificate.sha256 = store.payloadSha256(layout.certAt(), layout.certLen);
    }
    return accepted(layout, request, trust, devCert.get(), findings);
}

}  // namespace tessel
