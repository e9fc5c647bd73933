// Option parsing for the subcommands: short options (-k KEY, -kKEY, clusters
// of flags such as -vh), long options (--key KEY, --key=KEY), "--" to end the
// options.  A lone "-" is refused: the tool reads and writes named files only.
#ifndef TESSEL_TOOL_COMMAND_LINE_H
#define TESSEL_TOOL_COMMAND_LINE_H

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool {

// A mistake in the command line; the message names it, the caller adds the
// hint to the command's help.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct OptionSpec {
    char shortName;        // 0 when the option has a long form only
    const char* longName;  // without the leading dashes
    bool takesValue;
};

class ParsedOptions {
public:
    bool has(const std::string& longName) const { return values_.count(longName) != 0; }
    // The option's value, or `fallback` when it was not given.
    std::string value(const std::string& longName, const std::string& fallback = "") const;
    const std::vector<std::string>& operands() const { return operands_; }

private:
    friend ParsedOptions parseOptions(const std::vector<OptionSpec>&, const std::vector<std::string>&);
    std::map<std::string, std::string> values_;
    std::vector<std::string> operands_;
};

// Parses `args` (the words after the subcommand).  Options and operands may
// be mixed; an option given twice, an unknown option, a missing or an
// unexpected value, and a lone "-" are UsageErrors.
ParsedOptions parseOptions(const std::vector<OptionSpec>& known, const std::vector<std::string>& args);

// Refuses names the tool will not take for a file: empty ones, and "-",
// which elsewhere means standard input or output.
void requireFileName(const std::string& what, const std::string& name);

}  // namespace tool

#endif
