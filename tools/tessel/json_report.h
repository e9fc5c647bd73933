// The members that every command's JSON document shares, made in one place
// so that a result, a package, a key and a certificate read the same
// whichever command printed them (man page, JSON OUTPUT).
#ifndef TESSEL_TOOL_JSON_REPORT_H
#define TESSEL_TOOL_JSON_REPORT_H

#include "json_output.h"
#include "ossl.h"

#include <tessel.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tool {

// {"schema": kJsonSchema, "command": COMMAND}: the first members of every
// document.
Json documentHead(const char* command);

// {"code", "name", "message", "cause"}: the exit status, the result code's
// name (null for status 1, the tool's own failures), what it means, and the
// sentence naming the cause (null on success).
Json resultJson(int status, const std::optional<std::string>& cause);

// {"path", "size", "sha256"}: a package file; size and SHA-256 of its bytes
// when known.
Json packageJson(const std::string& path, const std::optional<uint64_t>& size,
                 const std::optional<std::string>& sha256);

// {"value", "name"}: a signature type as stored, both null when not read.
Json typeJson(const std::optional<uint32_t>& type);

// {"type", "bits", "sha256"}: a public key.  The SHA-256 is of its DER
// SubjectPublicKeyInfo: `sha256` when the library reported it, else
// computed from `key`.  Type and bits are those of `key` when it is that
// key, null otherwise.
Json keyJson(const EVP_PKEY* key, const std::string& sha256 = "");
Json keyJson(const std::string& type, int bits, const std::string& sha256);
// Every member null: no key was reached.
Json noKeyJson();

// {"subject", "issuer", "serial", "not_before", "not_after", "key",
// "sha256"}: an X.509 certificate, its SHA-256 that of its DER encoding.
// From the library's reports where it has them (a chain it built, the slot
// it inspected), else from the tool's own reading.
Json certificateJson(const CertificateFacts& c);
Json certificateJson(const X509* cert);
// The same members, all null: the certificate is not known.
Json noCertificateJson();

}  // namespace tool

#endif
