/*
 * Turns the verification options of the command line into a PolicyRequest and describes that
 * policy as JSON. parsePolicy throws UsageError at the first value that does not fit, and derives
 * inForce last, from the fields filled before it. Times are held as seconds since 1970: parseTime
 * reads them with the help of daysFromCivil, and rfc3339 does the reverse for messages and for
 * policyJson.
 */
#include "verify_policy.h"

#include "input_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tool {
namespace {

constexpr uint32_t kMostRsaBits = 16384;

// The options that only mean something for a certificate chain.
constexpr const char* kChainOptions[] = {"intermediate", "chain-from-package", "crl", "purpose",
                                         "at",           "not-before",         "no-check-time"};

uint32_t parseBits(const std::string& text) {
    // Five digits at most keep strtoul far from overflow. Empty, signed or longer text turns into
    // 0, which the next test refuses just like a typed 0.
    const bool digits = !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long bits = digits ? std::strtoul(text.c_str(), nullptr, 10) : 0;
    if (bits == 0 || bits > kMostRsaBits)
        throw UsageError("--min-rsa-bits '" + text + "' is not a number of bits from 1 to " +
                         std::to_string(kMostRsaBits));
    return static_cast<uint32_t>(bits);
}

// "@" and more digits than 64 bits hold: a time, only far out of range.
bool tooManyDigitsForSeconds(const std::string& text) {
    const size_t first = text.size() > 1 && text[1] == '-' ? 2 : 1;
    // At least 19 digits are needed here. A 19-digit number that fits 64 bits was already accepted
    // by parseTime, so requireTime does not ask about it.
    return text.size() > first + 18 && text[0] == '@' &&
           text.find_first_not_of("0123456789", first) == std::string::npos;
}

// The times a certificate can state: years 0000 to 9999 (GeneralizedTime).
constexpr int64_t kFirstCertificateTime = -62167219200;  // 0000-01-01T00:00:00Z
constexpr int64_t kLastCertificateTime = 253402300799;   // 9999-12-31T23:59:59Z

int64_t requireTime(const std::string& option, const std::string& text) {
    std::optional<int64_t> t = parseTime(text);
    // One second beyond the nearer limit leads to the out-of-range message below instead of the
    // one about malformed text.
    if (!t && tooManyDigitsForSeconds(text)) t = text[1] == '-' ? kFirstCertificateTime - 1 : kLastCertificateTime + 1;
    if (!t)
        throw UsageError(option + " '" + text +
                         "' is neither a time in RFC 3339 UTC, such as 2026-03-01T00:00:00Z, nor @SECONDS");
    if (*t < kFirstCertificateTime || *t > kLastCertificateTime)
        throw UsageError(option + " '" + text + "' is out of range: certificates state times from " +
                         rfc3339(kFirstCertificateTime) + " to " + rfc3339(kLastCertificateTime) + " (@" +
                         std::to_string(kLastCertificateTime) + ")");
    return *t;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so that a leap day comes last; January and February belong to
    // the year before.
    y -= m <= 2;
    // Division truncates towards zero, so negative years are shifted first: year -1 gives era -1
    // and yoe 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Days before the month, counted from March: April gives (153 * 1 + 2) / 5 = 31.
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 itself, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads exactly n decimal digits. On failure `out` may already be overwritten, so callers must not
// use it then.
bool number(const std::string& s, size_t at, size_t n, unsigned& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
}

std::optional<int64_t> parseSeconds(const std::string& text) {
    // Needs at least two characters, which parseTime checks. The digits are tested by hand because
    // strtoll alone would also take leading spaces, a plus sign or trailing letters.
    const std::string digits = text.substr(text[1] == '-' ? 2 : 1);
    if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    // strtoll leaves errno alone on success, so an old ERANGE would otherwise refuse a good value.
    errno = 0;
    const long long v = std::strtoll(text.c_str() + 1, nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return static_cast<int64_t>(v);
}

}  // namespace

PolicyRequest parsePolicy(const ParsedOptions& opts, bool certificateLayout) {
    PolicyRequest r;
    VerifyPolicy& p = r.policy;
    if (!certificateLayout) {
        // --min-rsa-bits is not among these options: with -p it applies to the public key.
        for (const char* option : kChainOptions)
            if (opts.has(option))
                throw UsageError(std::string("--") + option + " needs -C: the plain layout carries no certificate");
    }
    r.caCerts = opts.values("ca-cert");
    for (const std::string& path : r.caCerts) requireFileName("CACERT", path);
    // The first file is left out because parseRequest takes it from caCerts as the trust file.
    if (r.caCerts.size() > 1) p.anchors.assign(r.caCerts.begin() + 1, r.caCerts.end());
    p.intermediates = opts.values("intermediate");
    for (const std::string& path : p.intermediates) requireFileName("the --intermediate file", path);
    p.chainFromPackage = opts.has("chain-from-package");
    p.crls = opts.values("crl");
    for (const std::string& path : p.crls) requireFileName("the --crl file", path);
    if (opts.has("purpose")) {
        const std::string purpose = opts.value("purpose");
        if (purpose != "code-signing")
            throw UsageError("--purpose '" + purpose + "' is not known: the one purpose is code-signing");
        p.codeSigning = true;
    }
    // parseBits refuses 0, which leaves 0 free to mean that no minimum was given.
    if (opts.has("min-rsa-bits")) p.minRsaBits = parseBits(opts.value("min-rsa-bits"));

    int timeOptions = 0;
    for (const char* option : {"at", "not-before", "no-check-time"}) {
        if (!opts.has(option)) continue;
        ++timeOptions;
        r.timeOption = std::string("--") + option;
    }
    if (timeOptions > 1) throw UsageError("--at, --not-before and --no-check-time exclude each other: give one");
    if (opts.has("at")) {
        p.timeCheck = PolicyTime::FIXED;
        p.time = requireTime("--at", opts.value("at"));
    } else if (opts.has("not-before")) {
        p.timeCheck = PolicyTime::FLOOR;
        p.time = requireTime("--not-before", opts.value("not-before"));
    } else if (opts.has("no-check-time")) {
        p.timeCheck = PolicyTime::NONE;
    }
    // A new policy field has to be added here too, or its option alone would be reported as not in
    // force.
    r.inForce = r.caCerts.size() > 1 || !p.intermediates.empty() || p.chainFromPackage || !p.crls.empty() ||
                p.codeSigning || p.minRsaBits != 0 || p.timeCheck != PolicyTime::CLOCK;
    return r;
}

std::optional<int64_t> parseTime(const std::string& text) {
    if (text.size() > 1 && text[0] == '@') return parseSeconds(text);
    unsigned y, mo, d, h, mi, s;
    // The shortest form, 2026-03-01T00:00:00Z, has 20 characters, so the length test must come
    // first to keep the fixed positions within the text.
    if (text.size() < 20 || !number(text, 0, 4, y) || text[4] != '-' || !number(text, 5, 2, mo) || text[7] != '-' ||
        !number(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') || !number(text, 11, 2, h) ||
        text[13] != ':' || !number(text, 14, 2, mi) || text[16] != ':' || !number(text, 17, 2, s))
        return std::nullopt;
    size_t end = 19;
    if (text[end] == '.') {
        // A fraction needs at least one digit and is then dropped: 00:00:00.9Z gives the same
        // second as 00:00:00Z.
        const size_t digits = text.find_first_not_of("0123456789", end + 1);
        if (digits == std::string::npos || digits == end + 1) return std::nullopt;
        end = digits;
    }
    if (end + 1 != text.size() || (text[end] != 'Z' && text[end] != 'z')) return std::nullopt;
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it indexes the table of days.
    if (mo < 1 || mo > 12 || d < 1 || d > days[mo - 1] + (mo == 2 && leapYear(y) ? 1 : 0) || h > 23 || mi > 59)
        return std::nullopt;
    // A leap second, which RFC 3339 allows at the end of a day only, is the
    // first second of the next day to a clock that counts no leap seconds.
    if (s > 60 || (s == 60 && (h != 23 || mi != 59))) return std::nullopt;
    // A leap second needs no case of its own: 23:59:60 adds 82800 + 3540 + 60 = 86400, a full day.
    return daysFromCivil(y, mo, d) * 86400 + int64_t{h} * 3600 + int64_t{mi} * 60 + s;
}

std::string rfc3339(int64_t seconds) {
    int64_t days = seconds / 86400, rest = seconds % 86400;
    // The remainder of a negative time is negative: -1 becomes day -1 with 86399 seconds left,
    // which is 1969-12-31T23:59:59Z.
    if (rest < 0) rest += 86400, days -= 1;
    // The inverse of daysFromCivil.
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Leap days are taken out before dividing by 365: day 1460 is the leap day ending year 3, and
    // (1460 - 1) / 365 gives 3 where 1460 / 365 would give 4.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month 0 is March: day 306 gives (1530 + 2) / 153 = 10, which is January, and the year below
    // goes up by one.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2);
    char out[64];
    std::snprintf(out, sizeof out, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return out;
}

Json policyJson(const PolicyRequest& request, bool certificateLayout) {
    const VerifyPolicy& p = request.policy;
    // The names must keep the order of PolicyTime's values, which index them; the mask holds the
    // index within the four entries.
    static const char* const checks[] = {"clock", "fixed", "floor", "none"};
    const bool timed = p.timeCheck == PolicyTime::FIXED || p.timeCheck == PolicyTime::FLOOR;
    return Json{
        {"in_force", request.inForce},
        {"anchors", certificateLayout ? Json{{"files", request.caCerts},
                                              {"certificates", request.inForce ? "the first certificate of the first file, every certificate of the others"
                                                                               : "the first certificate of the file"}}
                                      : Json(nullptr)},
        {"intermediates", p.intermediates},
        {"chain_from_package", p.chainFromPackage},
        {"crls", p.crls},
        {"purpose", p.codeSigning ? Json("code-signing") : Json(nullptr)},
        {"min_rsa_bits", p.minRsaBits != 0 ? Json(p.minRsaBits) : Json(nullptr)},
        {"time",
         {{"check", checks[static_cast<uint32_t>(p.timeCheck) & 3]},
          {"given", timed ? Json(rfc3339(p.time)) : Json(nullptr)},
          {"seconds", timed ? Json(p.time) : Json(nullptr)}}},
    };
}

}  // namespace tool
