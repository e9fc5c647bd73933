// The subcommands.  Each takes its parsed options and returns the exit
// status; usage mistakes are thrown as UsageError, refusals as ToolError, and
// main turns both into one line on standard error.  Help, -v and -q are
// handled before a command runs.
#ifndef TESSEL_TOOL_COMMANDS_H
#define TESSEL_TOOL_COMMANDS_H

#include "command_line.h"

#include <string>
#include <vector>

namespace tool {

int runSign(const ParsedOptions& opts);
int runVerify(const ParsedOptions& opts);
int runInfo(const ParsedOptions& opts);
int runKeygen(const ParsedOptions& opts);
int runAttach(const ParsedOptions& opts);

extern const std::vector<OptionDefinition> kSignOptions;
extern const std::vector<OptionDefinition> kVerifyOptions;
extern const std::vector<OptionDefinition> kInfoOptions;
extern const std::vector<OptionDefinition> kKeygenOptions;
extern const std::vector<OptionDefinition> kAttachOptions;

extern const char* const kSignSynopsis;
extern const char* const kSignDescription;
extern const char* const kVerifySynopsis;
extern const char* const kVerifyDescription;
extern const char* const kInfoSynopsis;
extern const char* const kInfoDescription;
extern const char* const kKeygenSynopsis;
extern const char* const kKeygenDescription;
extern const char* const kAttachSynopsis;
extern const char* const kAttachDescription;

}  // namespace tool

#endif
