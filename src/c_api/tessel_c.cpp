// The C entry points: thin callers of the C++ ones, which turn the C records
// into the library's own and back, and let no exception reach C.  Every
// verification goes through the one request of verifyPackage.
#include "tessel_c.h"

#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "support/guard.h"
#include "support/log.h"

namespace {

bool nullArgument(const char* function) {
    tessel::logError("tessel, %s, null argument.\n", function);
    return false;
}

bool present(const char* function, std::initializer_list<const void*> arguments) {
    for (const void* a : arguments)
        if (a == nullptr) return nullArgument(function);
    return true;
}

bool copyPaths(const char* function, const char* const* paths, size_t count, std::vector<std::string>& into) {
    if (count > 0 && paths == nullptr) return nullArgument(function);
    for (size_t i = 0; i < count; ++i) {
        if (!present(function, {paths[i]})) return false;
        into.emplace_back(paths[i]);
    }
    return true;
}

bool policyOf(const char* function, const tessel_verify_policy& c, VerifyPolicy& policy) {
    if (c.time_check > TESSEL_POLICY_TIME_NONE) {
        tessel::logError("tessel, %s, unknown time check %u.\n", function, c.time_check);
        return false;
    }
    policy.chainFromPackage = c.chain_from_package != 0;
    policy.codeSigning = c.code_signing != 0;
    policy.minRsaBits = c.min_rsa_bits;
    policy.timeCheck = static_cast<PolicyTime>(c.time_check);
    policy.time = c.time;
    return copyPaths(function, c.anchors, c.anchor_count, policy.anchors) &&
           copyPaths(function, c.intermediates, c.intermediate_count, policy.intermediates) &&
           copyPaths(function, c.crls, c.crl_count, policy.crls);
}

bool knownEngine(const char* function, int engine) {
    if (engine == TESSEL_ENGINE_MEMORY || engine == TESSEL_ENGINE_STREAM || engine == TESSEL_ENGINE_DIRECT) return true;
    tessel::logError("tessel, %s, unknown engine %d.\n", function, engine);
    return false;
}

bool knownLayout(const char* function, int layout) {
    if (layout == TESSEL_LAYOUT_PLAIN || layout == TESSEL_LAYOUT_CERTIFICATE) return true;
    tessel::logError("tessel, %s, unknown layout %d.\n", function, layout);
    return false;
}

// A null output is no output: the request's empty path, which every engine
// writes nowhere.
std::string outputOf(const char* path) { return path != nullptr ? std::string(path) : std::string(); }

// The C request as the library's, checked in the order a caller reads it.
bool requestOf(const char* function, const tessel_verification_request& c, VerificationRequest& request) {
    if (!knownLayout(function, c.layout)) return false;
    const bool withCertificate = c.layout == TESSEL_LAYOUT_CERTIFICATE;
    if (!present(function, {c.package, c.trust}) || !knownEngine(function, c.engine) ||
        (c.policy != nullptr && !policyOf(function, *c.policy, request.policy)))
        return false;
    request.package = c.package;
    request.layout = withCertificate ? PackageLayout::CERTIFICATE : PackageLayout::PLAIN;
    request.trust = c.trust;
    request.imageOut = outputOf(c.image_out);
    if (withCertificate) request.certOut = outputOf(c.cert_out);
    request.engine = static_cast<EngineKind>(c.engine);
    if (c.progress != nullptr) {
        request.progress = [progress = c.progress, context = c.progress_context](uint64_t done, uint64_t total) {
            progress(done, total, context);
        };
    }
    return true;
}

// The report a C caller holds: the C++ report owns every string; the C
// records point into it.
struct OwnedReport {
    VerificationReport report;
    std::vector<tessel_chain_certificate> chain;
    tessel_verification_report c{};
};

tessel_payload_place placeView(const PayloadPlace& p) { return {p.known, p.offset, p.size}; }

tessel_chain_certificate chainView(const CertificateFacts& k) {
    return tessel_chain_certificate{k.depth, k.subject.c_str(), k.issuer.c_str(), k.serial.c_str(),
                                    k.notBefore.c_str(), k.notAfter.c_str(), k.keyType.c_str(), k.keyBits,
                                    k.sha256.c_str(), k.keySha256.c_str(), static_cast<uint32_t>(k.source),
                                    k.file.c_str()};
}

void fillView(OwnedReport& owned) {
    const VerificationReport& r = owned.report;
    tessel_verification_report& c = owned.c;
    c.result = r.result;
    c.decided_by = static_cast<uint32_t>(r.decidedBy);
    c.sentence = r.sentence.c_str();
    c.layout = static_cast<uint32_t>(r.layout);
    c.header_read = r.headerRead;
    c.package_size = r.packageSize, c.version = r.version, c.sign_type = r.signType;
    c.certificate = placeView(r.certificate);
    c.image = placeView(r.image);
    c.signature = placeView(r.signature);
    c.key_sha256 = r.keySha256.c_str();
    for (const CertificateFacts& k : r.chain) owned.chain.push_back(chainView(k));
    c.chain = owned.chain.data();
    c.chain_count = owned.chain.size();
    c.owner = &owned;
    c.rule = static_cast<uint32_t>(r.rule);
}

// Every C verification: the request checked, then the library's one entry
// point, with a report only when one was asked for.
int verifyFor(const char* function, const tessel_verification_request& c, tessel_verification_report** report) {
    return tessel::withoutExceptions(function, [&] {
        VerificationRequest request;
        if (!requestOf(function, c, request)) return RC_OPEN_FAILED;
        if (report == nullptr) return verifyPackage(request, nullptr);
        std::unique_ptr<OwnedReport> owned(new OwnedReport);
        const int rc = verifyPackage(request, &owned->report);
        fillView(*owned);
        *report = &owned.release()->c;
        return rc;
    });
}

// The inspection a C caller holds: the C++ result owns every string and
// byte; the C records point into it.
struct OwnedInspection {
    PackageInspection inspection;
    std::vector<tessel_field> plainFields, certificateFields;
    std::vector<tessel_certificate> certificates;
    tessel_inspection c{};
};

tessel_layout layoutView(const LayoutInspection& l, std::vector<tessel_field>& fields) {
    for (const PackageField& f : l.fields) fields.push_back({f.offset, f.size, f.name.c_str(), f.hasValue, f.value});
    tessel_layout v{};
    v.with_certificate = l.withCertificate;
    v.fit = static_cast<uint32_t>(l.fit);
    v.problem = static_cast<uint32_t>(l.problem);
    v.sentence = l.sentence.c_str();
    v.word = l.word.c_str();
    v.word_value = l.wordValue;
    v.bytes_after_word = l.bytesAfterWord;
    v.cut_short = l.cutShort;
    v.cut_at = l.cutAt;
    v.needed_size = l.neededSize;
    v.trailing_bytes = l.trailingBytes;
    v.fields = fields.data();
    v.field_count = fields.size();
    v.has_certificate_size = l.hasCertificateSize, v.certificate_size = l.certificateSize;
    v.has_image_size = l.hasImageSize, v.image_size = l.imageSize;
    v.has_signature_size = l.hasSignatureSize, v.signature_size = l.signatureSize;
    v.has_certificate_offset = l.hasCertificateOffset, v.certificate_offset = l.certificateOffset;
    v.has_image_offset = l.hasImageOffset, v.image_offset = l.imageOffset;
    v.has_signature_offset = l.hasSignatureOffset, v.signature_offset = l.signatureOffset;
    return v;
}

tessel_certificate certificateView(const CertificateFacts& s) {
    return tessel_certificate{s.encoding.c_str(), s.subject.c_str(), s.issuer.c_str(), s.serial.c_str(),
                              s.notBefore.c_str(), s.notAfter.c_str(), s.validNowKnown, s.validNow,
                              s.keyType.c_str(), s.keyBits, s.keySha256.c_str(), s.sha256.c_str(),
                              s.der.data(), s.der.size()};
}

void fillView(OwnedInspection& owned) {
    const PackageInspection& p = owned.inspection;
    tessel_inspection& c = owned.c;
    c.file_size = p.fileSize;
    c.within_size_limit = p.withinSizeLimit;
    c.magic_length = p.magicBytes.size();
    std::memcpy(c.magic_bytes, p.magicBytes.data(), c.magic_length);
    c.has_magic = p.hasMagic, c.magic = p.magic;
    c.has_crc = p.hasCrc, c.crc = p.crc;
    c.has_version = p.hasVersion, c.version = p.version;
    c.has_sign_type = p.hasSignType, c.sign_type = p.signType;
    c.crc_computed = p.crcComputed, c.computed_crc = p.computedCrc, c.crc_matches = p.crcMatches;
    c.plain = layoutView(p.plain, owned.plainFields);
    c.certificate = layoutView(p.certificate, owned.certificateFields);
    for (const CertificateFacts& s : p.certificates) owned.certificates.push_back(certificateView(s));
    c.certificates = owned.certificates.data();
    c.certificate_count = owned.certificates.size();
    c.owner = &owned;
}

}  // namespace

extern "C" int tessel_verify(const tessel_verification_request* request, tessel_verification_report** report) {
    constexpr const char* kFunction = "tessel_verify";
    if (report != nullptr) *report = nullptr;
    if (!present(kFunction, {request})) return RC_OPEN_FAILED;
    return verifyFor(kFunction, *request, report);
}

extern "C" void tessel_verification_report_free(tessel_verification_report* report) {
    if (report != nullptr) delete static_cast<OwnedReport*>(report->owner);
}

extern "C" int tessel_verify_plain(const char* package, const char* public_key, const char* image_out,
                                   int engine, const tessel_verify_policy* policy) {
    const tessel_verification_request request{package, TESSEL_LAYOUT_PLAIN, public_key, image_out, nullptr, policy,
                                              engine, nullptr, nullptr};
    return verifyFor("tessel_verify_plain", request, nullptr);
}

extern "C" int tessel_verify_certificate(const char* package, const char* ca_cert, const char* image_out,
                                         const char* cert_out, int engine,
                                         const tessel_verify_policy* policy) {
    const tessel_verification_request request{package, TESSEL_LAYOUT_CERTIFICATE, ca_cert, image_out, cert_out,
                                              policy, engine, nullptr, nullptr};
    return verifyFor("tessel_verify_certificate", request, nullptr);
}

extern "C" int tessel_get_sign_type(const char* package) {
    constexpr const char* kFunction = "tessel_get_sign_type";
    try {
        if (!present(kFunction, {package})) return SIGN_TYPE_INVALID;
        return getSignType(package);
    } catch (...) {
        tessel::logError("tessel, %s, out of memory.\n", kFunction);
        return SIGN_TYPE_INVALID;
    }
}

extern "C" unsigned int tessel_crc32_buf(const void* data, unsigned int length) {
    if (length == 0) return 0;
    if (!present("tessel_crc32_buf", {data})) return 0;
    // crc32Buf only reads its bytes.
    return crc32Buf(const_cast<char*>(static_cast<const char*>(data)), length);
}

extern "C" int tessel_inspect(const char* package, tessel_inspection** out) {
    constexpr const char* kFunction = "tessel_inspect";
    if (out == nullptr) {
        nullArgument(kFunction);
        return RC_OPEN_FAILED;
    }
    *out = nullptr;
    return tessel::withoutExceptions(kFunction, [&] {
        if (!present(kFunction, {package})) return RC_OPEN_FAILED;
        std::unique_ptr<OwnedInspection> owned(new OwnedInspection);
        if (int rc = inspectPackage(package, owned->inspection); rc != RC_OK) return rc;
        fillView(*owned);
        *out = &owned.release()->c;
        return RC_OK;
    });
}

extern "C" void tessel_inspection_free(tessel_inspection* inspection) {
    if (inspection != nullptr) delete static_cast<OwnedInspection*>(inspection->owner);
}

extern "C" const char* tessel_result_name(int rc) { return resultName(rc); }

extern "C" const char* tessel_result_description(int rc) { return resultDescription(rc); }

extern "C" void tessel_set_log_hook(tessel_log_hook hook, void* context, int system_log_too) {
    setLogHook(hook, context, system_log_too != 0);
}
