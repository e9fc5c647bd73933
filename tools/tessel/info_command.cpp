// tessel info: what a package holds, for a person working out why a device
// refused it.  It reads the file only and verifies nothing cryptographically.
#include "command_line.h"
#include "commands.h"
#include "files.h"
#include "digest.h"
#include "input_files.h"
#include "json_report.h"
#include "outcome.h"
#include "package_map.h"

#include <tessel.h>

#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>

namespace tool {

const char* const kInfoSynopsis = "tessel info [--json] PACKAGE\n";

const char* const kInfoDescription =
    "Shows what PACKAGE holds: size, magic, CRC-32, version, signature type,\n"
    "and for the plain and the certificate layout whether the length fields fit\n"
    "the file, with a map of every field; for the certificate layout, the\n"
    "embedded certificate's subject, issuer, validity and key, and those of\n"
    "every certificate after it in the slot.  Nothing is verified\n"
    "cryptographically: use tessel verify for that.\n";

const std::vector<OptionDefinition> kInfoOptions = {
    {0, "json", nullptr, "print the same as one JSON object"},
};

namespace {

// The package as the library's inspection reads it and, where the
// certificate layout places a slot, whether its certificate is shown.
struct Description {
    std::string path;
    PackageInspection report;
    // Where the certificate layout does not fit and no certificate is there,
    // the bytes are not one (a plain package's image, say): nothing is shown.
    bool showCertificate = false;
    // The slot's first certificate, or null when the slot holds none.
    const CertificateFacts* certificate = nullptr;
};

Description describe(const std::string& path) {
    Description d;
    d.path = path;
    d.report = inspectFile(path, {"the package", RC_OUT_OF_BOUNDS});
    const PackageInspection& r = d.report;
    if (!r.certificates.empty()) d.certificate = &r.certificates.front();
    d.showCertificate = r.certificate.hasCertificateOffset && (d.certificate || r.certificate.fit != LayoutFit::BROKEN);
    return d;
}

// The layouts that fit: exactly, or failing that, with bytes after the
// signature (which readers accept but writers never produce).
std::vector<const LayoutInspection*> fittingLayouts(const PackageInspection& r) {
    std::vector<const LayoutInspection*> out;
    for (LayoutFit wanted : {LayoutFit::EXACT, LayoutFit::TRAILING}) {
        for (const LayoutInspection* l : {&r.plain, &r.certificate})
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
    const PackageInspection& h = d.report;
    if (!h.hasMagic) return "missing: the file is shorter than 4 bytes";
    char bytes[16];
    const auto* m = reinterpret_cast<const unsigned char*>(h.magicBytes.data());
    std::snprintf(bytes, sizeof bytes, "%02x %02x %02x %02x", m[0], m[1], m[2], m[3]);
    return std::string(bytes) + " \"" + h.magicBytes + "\"" +
           (h.magic == PACKAGE_MAGIC ? " (correct)" : " (wrong: a package starts with \"RUNE\")");
}

std::string crcLine(const PackageInspection& h) {
    if (!h.hasCrc) return "missing: the file is shorter than 8 bytes";
    std::string line = hex32(h.crc);
    if (!h.crcComputed) return line + " (not computed: the file is too large)";
    return line + (h.crcMatches ? " (matches the contents)"
                                : " (does not match: the contents give " + hex32(h.computedCrc) + ")");
}

std::string versionLine(const PackageInspection& h) {
    if (!h.hasVersion) return "missing: the file is shorter than 12 bytes";
    return std::to_string(h.version) + (h.version < 2 ? " (accepted)" : " (too new: readers accept 0 and 1)");
}

std::string typeLine(const PackageInspection& h) {
    if (!h.hasSignType) return "missing: the file is shorter than 16 bytes";
    return std::to_string(h.signType) + " " + signTypeName(h.signType);
}

std::string fitLine(const LayoutInspection& l) {
    switch (l.fit) {
    case LayoutFit::EXACT: return "fits";
    case LayoutFit::TRAILING: return "fits, with " + std::to_string(l.trailingBytes) + " bytes after the signature";
    default: return "does not fit: " + l.sentence;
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

void printLayout(const LayoutInspection& l) {
    printResult("");
    printResult(std::string(layoutName(l)) + " layout: " + fitLine(l));
    line("  %10s  %10s  %s", "offset", "size", "field");
    for (const PackageField& f : l.fields) {
        std::string value = f.hasValue ? " = " + std::to_string(f.value) : "";
        if (f.name == "magic" || f.name == "crc") value = f.hasValue ? " = " + hex32(f.value) : "";
        line("  %10" PRIu64 "  %10" PRIu64 "  %s%s", f.offset, f.size, f.name.c_str(), value.c_str());
    }
}

// The slot's first certificate is the developer certificate; those after it,
// intermediates a verifier may take from the package, are shown the same way.
void printCertificate(const CertificateFacts* certificate, size_t number = 1, size_t count = 1) {
    printResult("");
    const std::string place =
        count > 1 ? ", certificate " + std::to_string(number) + " of " + std::to_string(count) + " in the slot" : "";
    printResult((number == 1 ? "embedded certificate" : "further certificate") + std::string(" (certificate layout)") +
                place);
    if (!certificate) {
        printResult("  not a readable X.509 certificate");
        return;
    }
    const CertificateFacts& c = *certificate;
    labelled("encoding", c.encoding, 2);
    labelled("subject", c.subject, 2);
    labelled("issuer", c.issuer, 2);
    labelled("serial", c.serial, 2);
    labelled("not before", c.notBefore, 2);
    labelled("not after", c.notAfter + (c.validNowKnown ? (c.validNow ? " (valid now)" : " (not valid now)") : ""), 2);
    labelled("key", c.keyType + ", " + std::to_string(c.keyBits) + " bits", 2);
    labelled("key sha256", c.keySha256, 2);
    labelled("sha256", c.sha256, 2);
}

void printText(const Description& d) {
    const PackageInspection& r = d.report;
    labelled("package", d.path);
    labelled("size", std::to_string(r.fileSize) + " bytes" +
                         (r.withinSizeLimit ? "" : " (beyond the 2 GiB container limit)"));
    labelled("magic", magicLine(d));
    labelled("crc", crcLine(r));
    labelled("version", versionLine(r));
    labelled("sign type", typeLine(r));
    std::string fits;
    for (const LayoutInspection* l : fittingLayouts(r)) fits += (fits.empty() ? "" : ", ") + std::string(layoutName(*l));
    labelled("layout", fits.empty() ? "none fits" : fits);
    printLayout(r.plain);
    printLayout(r.certificate);
    if (!d.showCertificate) return;
    if (r.certificates.size() < 2) return printCertificate(d.certificate);
    for (size_t i = 0; i < r.certificates.size(); ++i)
        printCertificate(&r.certificates[i], i + 1, r.certificates.size());
}

// ------------------------------------------------------------------- JSON

template <class T>
Json valueOrNull(bool present, T value) {
    return present ? Json(value) : Json(nullptr);
}

Json layoutJson(const LayoutInspection& l) {
    Json j;
    j["status"] = fitName(l.fit);
    j["problem"] = l.fit == LayoutFit::BROKEN ? Json(l.sentence) : Json(nullptr);
    j["trailing_bytes"] = l.trailingBytes;
    if (l.withCertificate) j["certificate_size"] = valueOrNull(l.hasCertificateSize, l.certificateSize);
    j["image_size"] = valueOrNull(l.hasImageSize, l.imageSize);
    j["signature_size"] = valueOrNull(l.hasSignatureSize, l.signatureSize);
    j["fields"] = Json::array();
    for (const PackageField& f : l.fields)
        j["fields"].push_back(
            {{"offset", f.offset}, {"size", f.size}, {"name", f.name}, {"value", valueOrNull(f.hasValue, f.value)}});
    return j;
}

// One certificate of the slot in the shared shape, with what only the slot
// knows: whether it parsed, its encoding, and whether it is valid now.
Json slotEntryJson(const CertificateFacts* c) {
    Json j = c ? certificateJson(*c) : noCertificateJson();
    j["parsed"] = c != nullptr;
    j["encoding"] = c ? Json(c->encoding) : Json(nullptr);
    j["valid_now"] = c ? valueOrNull(c->validNowKnown, c->validNow) : Json(nullptr);
    return j;
}

Json slotCertificateJson(const Description& d) {
    if (!d.showCertificate) return nullptr;
    return slotEntryJson(d.certificate);
}

// Every certificate of the slot, the developer certificate first.
Json slotCertificatesJson(const Description& d) {
    Json all = Json::array();
    if (!d.showCertificate) return all;
    for (const CertificateFacts& c : d.report.certificates) all.push_back(slotEntryJson(&c));
    return all;
}

// `cause` is the refusal of a file that is no package, which is described all the same.
void printJsonReport(const Description& d, const std::optional<std::string>& sha256,
                     const std::optional<std::string>& cause) {
    const PackageInspection& h = d.report;
    Json doc = documentHead("info");
    doc["result"] = resultJson(cause ? RC_BAD_MAGIC : EXIT_OK, cause);
    doc["package"] = packageJson(d.path, h.fileSize, sha256);
    doc["within_size_limit"] = h.withinSizeLimit;
    Json header;
    header["complete"] = h.hasSignType;
    header["magic"] = {{"value", valueOrNull(h.hasMagic, h.magic)},
                       {"text", h.magicBytes},
                       {"valid", h.hasMagic && h.magic == PACKAGE_MAGIC}};
    header["crc"] = {{"stored", valueOrNull(h.hasCrc, h.crc)},
                     {"computed", valueOrNull(h.crcComputed, h.computedCrc)},
                     {"matches", valueOrNull(h.hasCrc && h.crcComputed, h.crcMatches)}};
    header["version"] = {{"value", valueOrNull(h.hasVersion, h.version)},
                         {"accepted", valueOrNull(h.hasVersion, h.version < 2)}};
    header["sign_type"] = {{"value", valueOrNull(h.hasSignType, h.signType)},
                           {"name", valueOrNull(h.hasSignType, signTypeName(h.signType))}};
    doc["header"] = header;
    doc["layouts"] = {{"plain", layoutJson(h.plain)}, {"certificate", layoutJson(h.certificate)}};
    doc["fits"] = Json::array();
    for (const LayoutInspection* l : fittingLayouts(h)) doc["fits"].push_back(layoutName(*l));
    doc["certificate"] = slotCertificateJson(d);
    doc["certificates"] = slotCertificatesJson(d);
    printJson(doc);
}

// A package that could not be read: the members of printJsonReport, null.
void printJsonRefusal(const std::string& path, const ToolError& e) {
    Json doc = documentHead("info");
    doc["result"] = resultJson(e.status(), std::string(e.what()));
    doc["package"] = packageJson(path, std::nullopt, std::nullopt);
    for (const char* member : {"within_size_limit", "header", "layouts", "fits", "certificate", "certificates"}) doc[member] = nullptr;
    printJson(doc);
}

// The map is shown whatever the file holds; a file that is no package at
// all (no magic, or not even a header) exits as a verification of it would,
// so that scripts that ask info first are not told it is fine.
std::optional<std::string> nonPackageCause(const Description& d) {
    const PackageInspection& h = d.report;
    if (h.hasSignType && h.magic == PACKAGE_MAGIC) return std::nullopt;
    const std::string why = !h.hasMagic || h.magic == PACKAGE_MAGIC
                                ? "it is " + std::to_string(h.fileSize) + " bytes, shorter than the 16-byte header"
                                : "it does not start with the magic \"RUNE\"";
    return d.path + " is not a tessel package: " + why;
}

int refuseNonPackage(const std::optional<std::string>& cause) {
    if (!cause) return EXIT_OK;
    printRefusal("info", RC_BAD_MAGIC, *cause);
    return RC_BAD_MAGIC;
}

// Opened before the library inspects the file, hashed after: the hash is of
// the bytes inspected, unless the file was written meanwhile.  A file beyond
// the container's limit is not read whole, by the inspection nor here.
int runJson(const std::string& path) {
    std::optional<InputFile> file = InputFile::tryOpen(path);
    try {
        const Description d = describe(path);
        const bool hashed = file && d.report.withinSizeLimit;
        const std::optional<std::string> cause = nonPackageCause(d);
        printJsonReport(d, hashed ? sha256OfUnchangedFile(*file) : std::nullopt, cause);
        return refuseNonPackage(cause);
    } catch (const ToolError& e) {
        printJsonRefusal(path, e);
        throw;
    }
}

}  // namespace

int runInfo(const ParsedOptions& opts) {
    if (opts.operands().size() != 1)
        throw UsageError(opts.operands().empty() ? "no PACKAGE given" : "more than one PACKAGE given");
    const std::string path = opts.operands()[0];
    requireFileName("PACKAGE", path);
    if (opts.has("json")) return runJson(path);
    const Description d = describe(path);
    printText(d);
    return refuseNonPackage(nonPackageCause(d));
}

}  // namespace tool
