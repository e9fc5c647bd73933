#include "outcome.h"

#include "support/escape.h"

#include <tessel.h>

#include <cstdio>
#include <cstring>

namespace tool {
namespace {

bool quietResults = false;

// Every line leaves through here: paths and text from files can hold escape
// sequences, and one place that escapes whole lines cannot be forgotten by a
// new message.  The escaping is the library's, which leaves its own output
// as it is (a backslash stays), so its lines pass unchanged.
void printLine(std::FILE* stream, std::string_view line) {
    std::string text = tessel::escapedText(line);
    text += '\n';
    std::fputs(text.c_str(), stream);
}

}  // namespace

int exitStatusFor(int rc) { return std::string_view(resultName(rc)) != "unknown result" ? rc : EXIT_OTHER; }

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

void reportResult(std::string_view command, int rc) { printRefusal(command, exitStatusFor(rc), resultDescription(rc)); }

void printLogLine(std::string_view line) { printLine(stderr, line); }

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
