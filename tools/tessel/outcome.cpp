/*
 * Turns result codes and failure sentences into the lines and exit statuses a user sees. One table
 * maps each documented code to its name and sentence, and a code without a row is reported as
 * status 1. Single lines are escaped on their way to standard output or standard error, while
 * whole documents bypass that step. A process-wide quiet flag, to be set before a command prints,
 * silences results and advice but leaves refusals and warnings alone.
 */
#include "outcome.h"

#include "text.h"

#include <tessel.h>

#include <cstdio>
#include <cstring>

namespace tool {
namespace {

struct ResultText {
    int code;
    const char* name;
    const char* sentence;
};

// A library code added without a row here loses its own exit status: exitStatusFor turns it into
// 1.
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

// Gives null for an unlisted code, so each caller tests the pointer before using it.
const ResultText* find(int rc) {
    for (const ResultText& r : kResults)
        if (r.code == rc) return &r;
    return nullptr;
}

bool quietResults = false;

// Every line leaves through here: paths and text from files can hold escape
// sequences, and one place that escapes whole lines cannot be forgotten by a
// new message.  Escaping is idempotent on its own output (a backslash stays).
void printLine(std::FILE* stream, std::string_view line) {
    // The newline is added after escaping, so the line's own terminator never passes through the
    // escaper.
    std::string text = escapeForTerminal(line);
    text += '\n';
    std::fputs(text.c_str(), stream);
}

}  // namespace

const char* resultName(int rc) {
    const ResultText* r = find(rc);
    return r != nullptr ? r->name : "unknown result";
}

const char* resultSentence(int rc) {
    const ResultText* r = find(rc);
    return r != nullptr ? r->sentence : "the library returned a result it does not document";
}

int exitStatusFor(int rc) { return find(rc) != nullptr ? rc : EXIT_OTHER; }

void setQuiet(bool quiet) { quietResults = quiet; }
bool quiet() { return quietResults; }

void printResult(std::string_view line) {
    if (!quietResults) printLine(stdout, line);
}

void printRefusal(std::string_view command, int status, std::string_view sentence) {
    std::string line(command);
    line += ": ";
    // Status 1 belongs to the tool and has no row in the table, so the name and number are left
    // out.
    if (status != EXIT_OTHER) line += std::string(resultName(status)) + " (" + std::to_string(status) + "): ";
    line += sentence;
    printLine(stderr, line);
}

// An undocumented code such as 99 becomes status 1, so no name is printed, but the sentence is
// still looked up from the original code.
void reportResult(std::string_view command, int rc) { printRefusal(command, exitStatusFor(rc), resultSentence(rc)); }

void printWarning(std::string_view command, std::string_view sentence) {
    printLine(stderr, std::string(command) + ": warning: " + std::string(sentence));
}

// Quiet is tested here and not in printWarning, which must print regardless.
void printAdvice(std::string_view command, std::string_view sentence) {
    if (!quietResults) printWarning(command, sentence);
}

// Skips printLine, which is meant for one line at a time and would escape the document a second
// time.
void printDocument(const std::string& document) {
    if (!quietResults) std::fputs((document + "\n").c_str(), stdout);
}

// Returning a std::string copies the text at once, since a later strerror call may overwrite its
// buffer.
std::string systemError(int err) { return std::strerror(err); }

}  // namespace tool
