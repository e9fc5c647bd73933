#include "json_report.h"

#include "keys.h"
#include "package_map.h"

#include <openssl/x509.h>

namespace tool {
namespace {

// The library's chain and slot facts carry the same names.
template <class Facts>
Json describedCertificate(const Facts& c) {
    return Json{{"subject", c.subject},
                {"issuer", c.issuer},
                {"serial", c.serial},
                {"not_before", c.notBefore},
                {"not_after", c.notAfter},
                {"key", keyJson(c.keyType, c.keyBits, c.keySha256)},
                {"sha256", c.sha256}};
}

std::optional<std::string> nonEmpty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

}  // namespace

Json documentHead(const char* command) { return Json{{"schema", kJsonSchema}, {"command", command}}; }

Json resultJson(int status, const std::optional<std::string>& cause) {
    const bool libraryCode = status != EXIT_OTHER;
    return Json{{"code", status},
                {"name", libraryCode ? Json(resultName(status)) : Json(nullptr)},
                {"message", libraryCode ? resultDescription(status) : "a usage error or a failure of the tool's own"},
                {"cause", jsonOrNull(cause)}};
}

Json packageJson(const std::string& path, const std::optional<uint64_t>& size,
                 const std::optional<std::string>& sha256) {
    return Json{{"path", path}, {"size", jsonOrNull(size)}, {"sha256", jsonOrNull(sha256)}};
}

Json typeJson(const std::optional<uint32_t>& type) {
    return Json{{"value", jsonOrNull(type)}, {"name", type ? Json(signTypeName(*type)) : Json(nullptr)}};
}

Json keyJson(const EVP_PKEY* key, const std::string& sha256) {
    if (key == nullptr) return Json{{"type", nullptr}, {"bits", nullptr}, {"sha256", jsonOrNull(nonEmpty(sha256))}};
    const std::string own = keyFingerprint(key);
    if (!sha256.empty() && sha256 != own) return Json{{"type", nullptr}, {"bits", nullptr}, {"sha256", sha256}};
    return keyJson(keyTypeOf(key), EVP_PKEY_get_bits(key), own);
}

Json keyJson(const std::string& type, int bits, const std::string& sha256) {
    return Json{{"type", type}, {"bits", bits}, {"sha256", sha256}};
}

Json noKeyJson() { return Json{{"type", nullptr}, {"bits", nullptr}, {"sha256", nullptr}}; }

Json certificateJson(const CertificateFacts& c) { return describedCertificate(c); }

Json certificateJson(const X509* cert) { return describedCertificate(factsOf(cert)); }

Json noCertificateJson() {
    return Json{{"subject", nullptr}, {"issuer", nullptr},  {"serial", nullptr}, {"not_before", nullptr},
                {"not_after", nullptr}, {"key", noKeyJson()}, {"sha256", nullptr}};
}

}  // namespace tool
