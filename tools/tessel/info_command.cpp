// tessel info: what a package holds, for a person working out why a device
// refused it.  It reads the file only and verifies nothing cryptographically.
#include "certificate_info.h"
#include "command_line.h"
#include "commands.h"
#include "json.h"
#include "outcome.h"
#include "package_map.h"
#include "text.h"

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
    "  -h, --help     show this help\n";

namespace {

const std::vector<OptionSpec> kOptions = {
    {0, "json", false},
    {'v', "verbose", false},
    {'h', "help", false},
};

// The package as the report needs it: the map of fields and, where the
// certificate layout places one, the embedded certificate.
struct Description {
    std::string path;
    PackageReport report;
    std::optional<CertificateReport> certificate;
    std::string magicBytes;  // the first up to 4 bytes, raw
};

Description describe(const std::string& path) {
    FileBytes file(path);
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
    return std::string(bytes) + " \"" + escapeForTerminal(d.magicBytes) + "\"" +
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

void printLayout(const LayoutReport& l) {
    std::printf("\n%s layout: %s\n", l.name.c_str(), fitLine(l).c_str());
    std::printf("  %10s  %10s  %s\n", "offset", "size", "field");
    for (const Field& f : l.fields) {
        std::string value = f.value ? " = " + std::to_string(*f.value) : "";
        if (f.name == "magic" || f.name == "crc") value = f.value ? " = " + hex32(*f.value) : "";
        std::printf("  %10" PRIu64 "  %10" PRIu64 "  %s%s\n", f.offset, f.size, f.name.c_str(), value.c_str());
    }
}

void printCertificate(const CertificateReport& c) {
    std::printf("\nembedded certificate (certificate layout)\n");
    if (!c.parsed) {
        std::printf("  not a readable X.509 certificate\n");
        return;
    }
    std::printf("  %-11s %s\n", "encoding", c.encoding.c_str());
    std::printf("  %-11s %s\n", "subject", escapeForTerminal(c.subject).c_str());
    std::printf("  %-11s %s\n", "issuer", escapeForTerminal(c.issuer).c_str());
    std::printf("  %-11s %s\n", "not before", c.notBefore.c_str());
    std::printf("  %-11s %s%s\n", "not after", c.notAfter.c_str(),
                c.validNow ? (*c.validNow ? " (valid now)" : " (not valid now)") : "");
    std::printf("  %-11s %s, %d bits\n", "key", escapeForTerminal(c.keyType).c_str(), c.keyBits);
}

void printText(const Description& d) {
    const PackageReport& r = d.report;
    std::printf("%-11s %s\n", "package", escapeForTerminal(d.path).c_str());
    std::printf("%-11s %" PRIu64 " bytes%s\n", "size", r.fileSize,
                r.fileSize >= (uint64_t{1} << 31) ? " (beyond the 2 GiB container limit)" : "");
    std::printf("%-11s %s\n", "magic", magicLine(d).c_str());
    std::printf("%-11s %s\n", "crc", crcLine(r.header).c_str());
    std::printf("%-11s %s\n", "version", versionLine(r.header).c_str());
    std::printf("%-11s %s\n", "sign type", typeLine(r.header).c_str());
    std::string fits;
    for (const LayoutReport* l : fittingLayouts(r)) fits += (fits.empty() ? "" : ", ") + l->name;
    std::printf("%-11s %s\n", "layout", fits.empty() ? "none fits" : fits.c_str());
    printLayout(r.plain);
    printLayout(r.certificate);
    if (d.certificate) printCertificate(*d.certificate);
}

// ------------------------------------------------------------------- JSON

void jsonLayout(JsonWriter& j, const LayoutReport& l) {
    j.key(l.name).beginObject();
    j.key("status").value(fitName(l.fit));
    j.key("problem").value(l.fit == Fit::Broken ? std::optional<std::string>(l.problem) : std::nullopt);
    j.key("trailing_bytes").value(l.trailingBytes);
    if (l.name == "certificate") j.key("certificate_size").value(l.certificateSize);
    j.key("image_size").value(l.imageSize);
    j.key("signature_size").value(l.signatureSize);
    j.key("fields").beginArray();
    for (const Field& f : l.fields) {
        j.beginObject();
        j.key("offset").value(f.offset);
        j.key("size").value(f.size);
        j.key("name").value(f.name);
        j.key("value").value(f.value);
        j.endObject();
    }
    j.endArray();
    j.endObject();
}

void jsonCertificate(JsonWriter& j, const std::optional<CertificateReport>& c) {
    j.key("certificate");
    if (!c) {
        j.null();
        return;
    }
    j.beginObject();
    j.key("parsed").value(c->parsed);
    if (c->parsed) {
        j.key("encoding").value(c->encoding);
        j.key("subject").value(c->subject);
        j.key("issuer").value(c->issuer);
        j.key("not_before").value(c->notBefore);
        j.key("not_after").value(c->notAfter);
        j.key("valid_now").value(c->validNow);
        j.key("key_type").value(c->keyType);
        j.key("key_bits").value(c->keyBits);
    }
    j.endObject();
}

void printJson(const Description& d) {
    const PackageReport& r = d.report;
    const HeaderReport& h = r.header;
    JsonWriter j;
    j.beginObject();
    j.key("path").value(d.path);
    j.key("size").value(r.fileSize);
    j.key("within_size_limit").value(r.fileSize < (uint64_t{1} << 31));
    j.key("header").beginObject();
    j.key("complete").value(h.signType.has_value());
    j.key("magic").beginObject();
    j.key("value").value(h.magic);
    j.key("text").value(d.magicBytes);
    j.key("valid").value(h.magic == PACKAGE_MAGIC);
    j.endObject();
    j.key("crc").beginObject();
    j.key("stored").value(h.crc);
    j.key("computed").value(h.computedCrc);
    j.key("matches").value(h.crc && h.computedCrc ? std::optional<bool>(*h.crc == *h.computedCrc) : std::nullopt);
    j.endObject();
    j.key("version").beginObject();
    j.key("value").value(h.version);
    j.key("accepted").value(h.version ? std::optional<bool>(*h.version < 2) : std::nullopt);
    j.endObject();
    j.key("sign_type").beginObject();
    j.key("value").value(h.signType);
    j.key("name").value(h.signType ? std::optional<std::string>(signTypeName(*h.signType)) : std::nullopt);
    j.endObject();
    j.endObject();
    j.key("layouts").beginObject();
    jsonLayout(j, r.plain);
    jsonLayout(j, r.certificate);
    j.endObject();
    j.key("fits").beginArray();
    for (const LayoutReport* l : fittingLayouts(r)) j.value(l->name);
    j.endArray();
    jsonCertificate(j, d.certificate);
    j.endObject();
    std::fputs(j.text().c_str(), stdout);
}

}  // namespace

int runInfo(const std::vector<std::string>& args) {
    ParsedOptions opts = parseOptions(kOptions, args);
    if (opts.has("help")) {
        std::fputs(kInfoHelp, stdout);
        return EXIT_OK;
    }
    if (opts.has("verbose")) copyLibraryLogToStderr();
    if (opts.operands().size() != 1)
        throw UsageError(opts.operands().empty() ? "no PACKAGE given" : "more than one PACKAGE given");
    const std::string path = opts.operands()[0];
    requireFileName("PACKAGE", path);
    const Description d = describe(path);
    if (opts.has("json"))
        printJson(d);
    else
        printText(d);
    return EXIT_OK;
}

}  // namespace tool
