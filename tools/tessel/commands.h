// The subcommands.  Each takes the words after its name and returns the exit
// status; usage mistakes are thrown as UsageError, the tool's own failures as
// ToolError, and main turns both into a message and status 1.
#ifndef TESSEL_TOOL_COMMANDS_H
#define TESSEL_TOOL_COMMANDS_H

#include <string>
#include <vector>

namespace tool {

int runSign(const std::vector<std::string>& args);
int runVerify(const std::vector<std::string>& args);
int runInfo(const std::vector<std::string>& args);

extern const char* const kSignHelp;
extern const char* const kVerifyHelp;
extern const char* const kInfoHelp;

// From here on the library's log lines are copied to standard error.
void copyLibraryLogToStderr();

}  // namespace tool

#endif
