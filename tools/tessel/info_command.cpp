// tessel info: what a package holds, for a person working out why a device
// refused it.  It reads the file only and verifies nothing cryptographically.
#include "certificate_info.h"
#include "command_line.h"
#include "commands.h"
#include "files.h"
#include "json_output.h"
#include "outcome.h"
#include "package_map.h"

#include <tessel.h>

#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>

namespace tool {

const char* const kInfoHelp =
    "Usage: tessel info [--json] PACKAGE\n"
    "\n"
    "Shows what PACKAGE holds: size, magic, CRC-32, version, signature type,\n"
    "and for the plain and the certificate layout whether the length fields fit\n"
    "the file, with a map of every field; for the certificate layout, the\n"
    "embedded certificate's subject, issuer, validity and key.  Nothing is\n"
    "verified cryptographically: use tessel verify for that.\n"
    "\n"
    "Options:\n"
    "      --json     print the same as one JSON object\n"
    "  -v, --verbose  accepted for symmetry (info does not call the library's\n"
    "                 verification)\n"
    "  -q, --quiet    print nothing on standard output on success\n"
    "  -h, --help     show this help\n";

const std::vector<OptionDefinition> kInfoOptions = {
    {0, "json", false},
};

namespace {

// The package as the report needs it: the map of fields and, where the
// certificate layout places one, the embedded certificate.
struct Description {
    std::string path;
    PackageReport report;
    std::optional<CertificateReport> certificate;
    std::string magicBytes;  // the first up to 4 bytes, raw
};

Description describe(const std::string& path) {
    FileBytes file(path, {"the package", EXIT_OTHER, EXIT_OTHER});
    Description d;
    d.path = path;
    d.report = inspectPackage(file.data(), file.size());
    d.magicBytes.assign(reinterpret_cast<const char*>(file.data()), file.size() < 4 ? file.size() : 4);
    const LayoutReport& cert = d.report.certificate;
    if (cert.certificateOffset && cert.certificateSize) {
        CertificateReport c = describeCertificate(file.data() + *cert.certificateOffset, *cert.certificateSize);
        // Where the certificate layout does not fit and no certificate is
        // there, the bytes are not one (a plain package's image, say).
        if (c.parsed || cert.fit != Fit::Broken) d.certificate = c;
    }
    return d;
}

// The layouts that fit: exactly, or failing that, with bytes after the
// signature (which readers accept but writers never produce).
std::vector<const LayoutReport*> fittingLayouts(const PackageReport& r) {
    std::vector<const LayoutReport*> out;
    for (Fit wanted : {Fit::Exact, Fit::Trailing}) {
        for (const LayoutReport* l : {&r.plain, &r.certificate})
            if (l->fit == wanted) out.push_back(l);
        if (!out.empty()) break;
    }
    return out;
}

std::string hex32(uint32_t v) {
    char out[16];
    std::snprintf(out, sizeof out, "0x%08" PRIx32, v);
    return out;
}

// ------------------------------------------------------------------- text

std::string magicLine(const Description& d) {
    const HeaderReport& h = d.report.header;
    if (!h.magic) return "missing: the file is shorter than 4 bytes";
    char bytes[16];
    const auto* m = reinterpret_cast<const unsigned char*>(d.magicBytes.data());
    std::snprintf(bytes, sizeof bytes, "%02x %02x %02x %02x", m[0], m[1], m[2], m[3]);
    return std::string(bytes) + " \"" + d.magicBytes + "\"" +
           (*h.magic == PACKAGE_MAGIC ? " (correct)" : " (wrong: a package starts with \"RUNE\")");
}

std::string crcLine(const HeaderReport& h) {
    if (!h.crc) return "missing: the file is shorter than 8 bytes";
    std::string line = hex32(*h.crc);
    if (!h.computedCrc) return line + " (not computed: the file is too large)";
    return line + (*h.crc == *h.computedCrc ? " (matches the contents)"
                                            : " (does not match: the contents give " + hex32(*h.computedCrc) + ")");
}

std::string versionLine(const HeaderReport& h) {
    if (!h.version) return "missing: the file is shorter than 12 bytes";
    return std::to_string(*h.version) + (*h.version < 2 ? " (accepted)" : " (too new: readers accept 0 and 1)");
}

std::string typeLine(const HeaderReport& h) {
    if (!h.signType) return "missing: the file is shorter than 16 bytes";
    return std::to_string(*h.signType) + " " + signTypeName(*h.signType);
}

std::string fitLine(const LayoutReport& l) {
    switch (l.fit) {
    case Fit::Exact: return "fits";
    case Fit::Trailing: return "fits, with " + std::to_string(l.trailingBytes) + " bytes after the signature";
    default: return "does not fit: " + l.problem;
    }
}

// One line of the report, formatted like printf and printed through the
// helper that escapes every line.
template <class... Args>
void line(const char* format, Args... args) {
    char text[512];
    std::snprintf(text, sizeof text, format, args...);
    printResult(text);
}

// Text from the file is longer than any fixed buffer may be: labelled lines
// of it are put together as strings, the label padded to one column.
void labelled(const std::string& label, const std::string& text, size_t indent = 0) {
    constexpr size_t kLabelWidth = 11;
    std::string l(indent, ' ');
    l += label;
    if (label.size() < kLabelWidth) l.append(kLabelWidth - label.size(), ' ');
    printResult(l + " " + text);
}

void printLayout(const LayoutReport& l) {
    printResult("");
    printResult(l.name + " layout: " + fitLine(l));
    line("  %10s  %10s  %s", "offset", "size", "field");
    for (const Field& f : l.fields) {
        std::string value = f.value ? " = " + std::to_string(*f.value) : "";
        if (f.name == "magic" || f.name == "crc") value = f.value ? " = " + hex32(*f.value) : "";
        line("  %10" PRIu64 "  %10" PRIu64 "  %s%s", f.offset, f.size, f.name.c_str(), value.c_str());
    }
}

void printCertificate(const CertificateReport& c) {
    printResult("");
    printResult("embedded certificate (certificate layout)");
    if (!c.parsed) {
        printResult("  not a readable X.509 certificate");
        return;
    }
    labelled("encoding", c.encoding, 2);
    labelled("subject", c.subject, 2);
    labelled("issuer", c.issuer, 2);
    labelled("serial", c.serial, 2);
    labelled("not before", c.notBefore, 2);
    labelled("not after", c.notAfter + (c.validNow ? (*c.validNow ? " (valid now)" : " (not valid now)") : ""), 2);
    labelled("key", c.keyType + ", " + std::to_string(c.keyBits) + " bits", 2);
    labelled("key sha256", c.keySha256, 2);
    labelled("sha256", c.certificateSha256, 2);
}

void printText(const Description& d) {
    const PackageReport& r = d.report;
    labelled("package", d.path);
    labelled("size", std::to_string(r.fileSize) + " bytes" +
                         (r.fileSize >= (uint64_t{1} << 31) ? " (beyond the 2 GiB container limit)" : ""));
    labelled("magic", magicLine(d));
    labelled("crc", crcLine(r.header));
    labelled("version", versionLine(r.header));
    labelled("sign type", typeLine(r.header));
    std::string fits;
    for (const LayoutReport* l : fittingLayouts(r)) fits += (fits.empty() ? "" : ", ") + l->name;
    labelled("layout", fits.empty() ? "none fits" : fits);
    printLayout(r.plain);
    printLayout(r.certificate);
    if (d.certificate) printCertificate(*d.certificate);
}

// ------------------------------------------------------------------- JSON

Json layoutJson(const LayoutReport& l) {
    Json j;
    j["status"] = fitName(l.fit);
    j["problem"] = l.fit == Fit::Broken ? Json(l.problem) : Json(nullptr);
    j["trailing_bytes"] = l.trailingBytes;
    if (l.name == "certificate") j["certificate_size"] = jsonOrNull(l.certificateSize);
    j["image_size"] = jsonOrNull(l.imageSize);
    j["signature_size"] = jsonOrNull(l.signatureSize);
    j["fields"] = Json::array();
    for (const Field& f : l.fields)
        j["fields"].push_back({{"offset", f.offset}, {"size", f.size}, {"name", f.name}, {"value", jsonOrNull(f.value)}});
    return j;
}

Json certificateJson(const std::optional<CertificateReport>& c) {
    if (!c) return nullptr;
    Json j;
    j["parsed"] = c->parsed;
    if (!c->parsed) return j;
    j["encoding"] = c->encoding;
    j["subject"] = c->subject;
    j["issuer"] = c->issuer;
    j["serial"] = c->serial;
    j["not_before"] = c->notBefore;
    j["not_after"] = c->notAfter;
    j["valid_now"] = jsonOrNull(c->validNow);
    j["key_type"] = c->keyType;
    j["key_bits"] = c->keyBits;
    j["key_sha256"] = c->keySha256;
    j["sha256"] = c->certificateSha256;
    return j;
}

void printJsonReport(const Description& d) {
    const PackageReport& r = d.report;
    const HeaderReport& h = r.header;
    Json doc;
    doc["path"] = d.path;
    doc["size"] = r.fileSize;
    doc["within_size_limit"] = r.fileSize < (uint64_t{1} << 31);
    Json header;
    header["complete"] = h.signType.has_value();
    header["magic"] = {{"value", jsonOrNull(h.magic)}, {"text", d.magicBytes}, {"valid", h.magic == PACKAGE_MAGIC}};
    header["crc"] = {{"stored", jsonOrNull(h.crc)},
                     {"computed", jsonOrNull(h.computedCrc)},
                     {"matches", h.crc && h.computedCrc ? Json(*h.crc == *h.computedCrc) : Json(nullptr)}};
    header["version"] = {{"value", jsonOrNull(h.version)},
                         {"accepted", h.version ? Json(*h.version < 2) : Json(nullptr)}};
    header["sign_type"] = {{"value", jsonOrNull(h.signType)},
                           {"name", h.signType ? Json(signTypeName(*h.signType)) : Json(nullptr)}};
    doc["header"] = header;
    doc["layouts"] = {{"plain", layoutJson(r.plain)}, {"certificate", layoutJson(r.certificate)}};
    doc["fits"] = Json::array();
    for (const LayoutReport* l : fittingLayouts(r)) doc["fits"].push_back(l->name);
    doc["certificate"] = certificateJson(d.certificate);
    printJson(doc);
}

}  // namespace

int runInfo(const ParsedOptions& opts) {
    if (opts.operands().size() != 1)
        throw UsageError(opts.operands().empty() ? "no PACKAGE given" : "more than one PACKAGE given");
    const std::string path = opts.operands()[0];
    requireFileName("PACKAGE", path);
    const Description d = describe(path);
    if (opts.has("json"))
        printJsonReport(d);
    else
        printText(d);
    return EXIT_OK;
}

}  // namespace tool
