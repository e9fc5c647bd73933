// The names and phrases of the result codes, the log route and the escaping,
// as the public interface gives them.
#include "tessel.h"

#include "support/escape.h"
#include "support/log.h"

namespace {

struct ResultText {
    int code;
    const char* name;
    const char* description;
};

constexpr ResultText kResults[] = {
    {RC_OK, "RC_OK", "success"},
    {RC_OPEN_FAILED, "RC_OPEN_FAILED", "a file could not be opened or created"},
    {RC_READ_FAILED, "RC_READ_FAILED", "a file could not be read to its end, or it changed while it was read"},
    {RC_WRITE_FAILED, "RC_WRITE_FAILED", "a file could not be written"},
    {RC_NO_MEMORY, "RC_NO_MEMORY", "out of memory"},
    {RC_BAD_MAGIC, "RC_BAD_MAGIC", "the file is not a tessel package (wrong magic or shorter than the header)"},
    {RC_VERSION_TOO_NEW, "RC_VERSION_TOO_NEW", "the package's format version is too new for this library"},
    {RC_OUT_OF_BOUNDS, "RC_OUT_OF_BOUNDS",
     "a length field does not fit the file, or a size lies beyond the 2 GiB container limit"},
    {RC_BAD_CHECKSUM, "RC_BAD_CHECKSUM", "the CRC-32 does not match the package's contents"},
    {RC_SIGN_FAILED, "RC_SIGN_FAILED", "the signature could not be made (check the private key file)"},
    {RC_DEV_CERT_INVALID, "RC_DEV_CERT_INVALID", "the developer certificate does not chain to the CA certificate"},
    {RC_SIGNATURE_INVALID, "RC_SIGNATURE_INVALID", "the signature does not match the image"},
};

const ResultText* find(int rc) {
    for (const ResultText& r : kResults)
        if (r.code == rc) return &r;
    return nullptr;
}

}  // namespace

const char* resultName(int rc) {
    const ResultText* r = find(rc);
    return r != nullptr ? r->name : "unknown result";
}

const char* resultDescription(int rc) {
    const ResultText* r = find(rc);
    return r != nullptr ? r->description : "the library returned a result it does not document";
}

void setLogHook(LogHook hook, void* context, bool systemLogToo) { tessel::setLogRoute(hook, context, systemLogToo); }

std::string escapeText(const std::string& text) {
    try {
        return tessel::escapedText(text);
    } catch (...) {
        return std::string();  // no room for the escaped text: none beats a raw one
    }
}
