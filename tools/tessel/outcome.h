// How the tool ends: the library's result codes with their names and
// sentences, and the failures of the tool's own (exit status 1).
#ifndef TESSEL_TOOL_OUTCOME_H
#define TESSEL_TOOL_OUTCOME_H

#include <stdexcept>
#include <string>

namespace tool {

// Exit statuses besides the library's result codes 2..12.
constexpr int EXIT_OK = 0;
constexpr int EXIT_OTHER = 1;  // usage errors and the tool's own failures

// A failure of the tool itself (a file it cannot create, rename or read);
// the message is one sentence without the command prefix.
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "RC_SIGNATURE_INVALID" for 12; "unknown result" for a value outside the table.
const char* resultName(int rc);
// What the code means to the person at the terminal, without a full stop.
const char* resultSentence(int rc);
// The exit status for a library result: the code itself for 2..12, 0 for
// RC_OK, 1 for anything the library does not document.
int exitStatusFor(int rc);
// Prints "COMMAND: NAME (CODE): SENTENCE" on standard error.
void reportResult(const std::string& command, int rc);

// The description of errno, as a short phrase.
std::string systemError(int err);

}  // namespace tool

#endif
