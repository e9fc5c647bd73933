// Verification under a policy: several anchors, intermediates, CRLs, a
// time of the caller's choice, key strength and the code-signing purpose.
#include "chain/policy_check.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "crypto/library_context.h"
#include "support/file_access.h"

namespace tessel {

bool Reason::refuse(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(text_, sizeof text_, format, args);
    va_end(args);
    return false;
}

bool Reason::append(const char* format, ...) {
    const size_t used = std::strlen(text_);
    va_list args;
    va_start(args, format);
    std::vsnprintf(text_ + used, sizeof text_ - used, format, args);
    va_end(args);
    return false;
}

const VerifyPolicy* policyInForce(const VerifyPolicy& policy) {
    const bool nothingAsked = policy.anchors.empty() && policy.intermediates.empty() && !policy.chainFromPackage &&
                              policy.crls.empty() && !policy.codeSigning && policy.minRsaBits == 0 &&
                              policy.timeCheck == PolicyTime::CLOCK;
    return nothingAsked ? nullptr : &policy;
}

namespace {

// OpenSSL reports the end of its input as an error; a reader that stops
// there leaves the thread's error queue as it found it.
class ErrorMark {
public:
    ErrorMark() { ERR_set_mark(); }
    ~ErrorMark() { ERR_pop_to_mark(); }
    ErrorMark(const ErrorMark&) = delete;
    ErrorMark& operator=(const ErrorMark&) = delete;
};

// Appends every PEM certificate `bio` holds to `into`: the count, or -1 when
// one cannot be kept.
int appendCertificates(BIO* bio, STACK_OF(X509) * into) {
    ErrorMark mark;
    int count = 0;
    for (X509Ptr cert; (cert = pemCertificate(bio));) {
        if (sk_X509_push(into, cert.get()) <= 0) return -1;
        cert.release();
        ++count;
    }
    return count;
}

int appendCrls(BIO* bio, STACK_OF(X509_CRL) * into) {
    ErrorMark mark;
    int count = 0;
    for (X509CrlPtr crl; (crl = pemCrl(bio));) {
        if (sk_X509_CRL_push(into, crl.get()) <= 0) return -1;
        crl.release();
        ++count;
    }
    return count;
}

// Hands `append` a BIO over the file at `path`: the count it returns, or 0
// when the file is not a regular file that can be opened.
template <class Append>
int appendFromFile(const std::string& path, Append append) {
    FilePtr file;
    if (openInput(path, file) != Opened::Ready) return 0;
    BioPtr bio(BIO_new_fp(file.get(), BIO_NOCLOSE));
    return bio ? append(bio.get()) : -1;
}

// A file the policy names that yields nothing of its kind is refused: an
// anchor, intermediate or CRL that silently went missing would change the
// verdict without a word.
bool loadCertificates(const std::string& path, const char* kind, STACK_OF(X509) * into, Reason& why) {
    int count = appendFromFile(path, [into](BIO* bio) { return appendCertificates(bio, into); });
    if (count < 0) return why.refuse("out of memory while reading the %s file %s", kind, path.c_str());
    if (count == 0) return why.refuse("the %s file %s holds no certificate", kind, path.c_str());
    return true;
}

bool loadAnchors(const VerifyPolicy& policy, const std::string& caCert, STACK_OF(X509) * into, Reason& why) {
    if (!loadCertificates(caCert, "trust anchor", into, why)) return false;
    for (const std::string& path : policy.anchors) {
        if (!loadCertificates(path, "trust anchor", into, why)) return false;
    }
    return true;
}

// The slot's first certificate is the developer certificate itself.
bool loadIntermediates(const VerifyPolicy& policy, STACK_OF(X509) * slot, STACK_OF(X509) * into, Reason& why) {
    for (const std::string& path : policy.intermediates) {
        if (!loadCertificates(path, "intermediate", into, why)) return false;
    }
    if (!policy.chainFromPackage) return true;
    if (slot == nullptr) return why.refuse("the certificates of the package's slot could not be read");
    for (int i = 1; i < sk_X509_num(slot); ++i) {
        X509* cert = sk_X509_value(slot, i);
        if (X509_up_ref(cert) != 1) return why.refuse("out of memory while taking the package's intermediates");
        if (sk_X509_push(into, cert) <= 0) {
            X509_free(cert);
            return why.refuse("out of memory while taking the package's intermediates");
        }
    }
    return true;
}

bool loadCrls(const VerifyPolicy& policy, STACK_OF(X509_CRL) * into, Reason& why) {
    for (const std::string& path : policy.crls) {
        int count = appendFromFile(path, [into](BIO* bio) { return appendCrls(bio, into); });
        if (count < 0) return why.refuse("out of memory while reading the CRL file %s", path.c_str());
        if (count == 0) return why.refuse("the CRL file %s holds no CRL", path.c_str());
    }
    return true;
}

bool setVerificationTime(X509_VERIFY_PARAM* param, const VerifyPolicy& policy, Reason& why) {
    int64_t at = 0;
    switch (policy.timeCheck) {
        case PolicyTime::CLOCK: return true;
        case PolicyTime::NONE: return X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME) == 1 ||
                                      why.refuse("the time check could not be turned off");
        case PolicyTime::FIXED: at = policy.time; break;
        case PolicyTime::FLOOR: at = std::max<int64_t>(std::time(nullptr), policy.time); break;
        default: return why.refuse("unknown time check %u", static_cast<unsigned>(policy.timeCheck));
    }
    // A 32-bit time_t would wrap a time beyond 2038 into the past.
    if (at < std::numeric_limits<time_t>::min() || at > std::numeric_limits<time_t>::max())
        return why.refuse("the verification time %lld is out of this system's range", static_cast<long long>(at));
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(at));
    return true;
}

// "/CN=..." of `cert`, into `out`.
const char* subjectOf(X509* cert, char* out, int size) {
    if (cert == nullptr || X509_NAME_oneline(X509_get_subject_name(cert), out, size) == nullptr) return "unknown";
    return out;
}

// Builds and checks the path; on success `ctx` holds it.
bool pathVerified(X509_STORE_CTX* ctx, Reason& why) {
    if (X509_verify_cert(ctx) == 1) return true;
    const int error = X509_STORE_CTX_get_error(ctx);
    if (error == X509_V_OK) return why.refuse("the chain could not be checked");
    char subject[256];
    return why.refuse("%s (depth %d, %s)", X509_verify_cert_error_string(error), X509_STORE_CTX_get_error_depth(ctx),
                      subjectOf(X509_STORE_CTX_get_current_cert(ctx), subject, sizeof subject));
}

// MD5, and the older digests MD5 replaced, make forgeable certificate
// signatures: none may sign a certificate of the path, the anchor included.
bool brokenDigest(X509* cert) {
    int digest = NID_undef;
    if (X509_get_signature_info(cert, &digest, nullptr, nullptr, nullptr) != 1) return true;
    return digest == NID_md5 || digest == NID_md4 || digest == NID_md2;
}

bool pathStrong(STACK_OF(X509) * path, uint32_t minBits, Reason& why) {
    char subject[256];
    for (int depth = 0; depth < sk_X509_num(path); ++depth) {
        X509* cert = sk_X509_value(path, depth);
        if (brokenDigest(cert))
            return why.refuse("certificate signed with MD5 or an unknown digest (depth %d, %s)", depth,
                              subjectOf(cert, subject, sizeof subject));
        if (!keyLongEnough(X509_get0_pubkey(cert), minBits, why))
            return why.append(" (depth %d, %s)", depth, subjectOf(cert, subject, sizeof subject));
    }
    return true;
}

bool fitForCodeSigning(X509* cert, Reason& why) {
    if (X509_check_ca(cert) != 0) return why.refuse("the developer certificate is a CA certificate");
    const uint32_t extensions = X509_get_extension_flags(cert);
    if ((extensions & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) == 0)
        return why.refuse("the developer certificate's keyUsage lacks digitalSignature");
    if ((extensions & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) == 0)
        return why.refuse("the developer certificate's extendedKeyUsage lacks codeSigning");
    return true;
}

}  // namespace

CertStackPtr certificatesFromBio(BIO* bio) {
    CertStackPtr certs(sk_X509_new_null());
    if (!certs || appendCertificates(bio, certs.get()) < 0) return CertStackPtr();
    return certs;
}

CertStackPtr certificatesFromBytes(const unsigned char* data, uint32_t length) {
    BioPtr bytes(BIO_new_mem_buf(data, static_cast<int>(length)));
    return bytes ? certificatesFromBio(bytes.get()) : CertStackPtr();
}

bool keyLongEnough(EVP_PKEY* key, uint32_t minBits, Reason& why) {
    if (minBits == 0) return true;
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return why.refuse("not an RSA key, the policy asks for RSA of at least %u bits", minBits);
    const int bits = EVP_PKEY_get_bits(key);
    if (bits < 0 || static_cast<uint32_t>(bits) < minBits)
        return why.refuse("%d-bit RSA key, fewer than the policy's %u bits", bits, minBits);
    return true;
}

bool developerCertificateAccepted(const VerifyPolicy& policy, const std::string& caCert, X509* cert,
                                  STACK_OF(X509) * slot, Reason& why) {
    if (cert == nullptr) return why.refuse("the package's certificate slot holds no certificate");
    // The stacks outlive the context that borrows them.
    CertStackPtr anchors(sk_X509_new_null()), intermediates(sk_X509_new_null());
    CrlStackPtr crls(sk_X509_CRL_new_null());
    if (!anchors || !intermediates || !crls) return why.refuse("out of memory");
    if (!loadAnchors(policy, caCert, anchors.get(), why) ||
        !loadIntermediates(policy, slot, intermediates.get(), why) || !loadCrls(policy, crls.get(), why))
        return false;

    // An empty store: no lookup, no system location; the anchors are the
    // only source of trust, as for today's check.
    X509StorePtr store(X509_STORE_new());
    X509StoreCtxPtr ctx(X509_STORE_CTX_new_ex(libraryContext(), nullptr));
    if (!store || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, intermediates.get()) != 1)
        return why.refuse("out of memory");
    X509_STORE_CTX_set0_trusted_stack(ctx.get(), anchors.get());
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    if (sk_X509_CRL_num(crls.get()) > 0) {
        // Fail closed: every certificate of the path, not only the signer's,
        // needs a CRL of its issuer.
        X509_STORE_CTX_set0_crls(ctx.get(), crls.get());
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    }
    if (!setVerificationTime(param, policy, why) || !pathVerified(ctx.get(), why)) return false;
    if (!pathStrong(X509_STORE_CTX_get0_chain(ctx.get()), policy.minRsaBits, why)) return false;
    return !policy.codeSigning || fitForCodeSigning(cert, why);
}

}  // namespace tessel
