// How the tool ends: the library's result codes, the failures of the tool's own (exit status 1), and the one
// place where every line the tool prints is escaped for the terminal.
#ifndef TESSEL_TOOL_OUTCOME_H
#define TESSEL_TOOL_OUTCOME_H

#include <stdexcept>
#include <string>
#include <string_view>

namespace tool {

// Exit statuses besides the library's result codes 2..12.
constexpr int EXIT_OK = 0;
constexpr int EXIT_OTHER = 1;  // usage errors and the tool's own failures

// A refusal: one sentence, without the command prefix, that names the cause
// and the path.  The status is the exit status: a library result code when the
// tool refuses in the library's place (a key the library could not use, say),
// 1 for a failure of the tool's own.
class ToolError : public std::runtime_error {
public:
    explicit ToolError(const std::string& sentence, int status = EXIT_OTHER)
        : std::runtime_error(sentence), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// The exit status for a library result: the code itself for 2..12, 0 for
// RC_OK, 1 for anything the library does not document.
int exitStatusFor(int rc);

// With quiet set, results (the lines and documents a success prints) are
// dropped; refusals and warnings still reach standard error.
void setQuiet(bool quiet);
bool quiet();
// A line of a result on standard output.
void printResult(std::string_view line);
// "COMMAND: NAME (CODE): SENTENCE" for a library code, "COMMAND: SENTENCE"
// for status 1, on standard error.
void printRefusal(std::string_view command, int status, std::string_view sentence);
// The library's own sentence for `rc`.
void reportResult(std::string_view command, int rc);
// A line of the library's log on standard error (-v).
void printLogLine(std::string_view line);
// "COMMAND: warning: SENTENCE" on standard error.
void printWarning(std::string_view command, std::string_view sentence);
// The same for advice about the inputs that changes nothing the command
// does; dropped with quiet set, as results are.
void printAdvice(std::string_view command, std::string_view sentence);
// Machine-readable output (JSON) on standard output; escaped by its writer.
void printDocument(const std::string& document);

// The description of errno, as a short phrase.
std::string systemError(int err);

}  // namespace tool

#endif
