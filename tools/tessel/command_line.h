// The command line of the tool and of its subcommands, parsed by one CLI11
// parser: short options (-k KEY, -kKEY, clusters of flags such as -vh), long
// options (--key KEY, --key=KEY), "--" to end the options, options and
// operands mixed.  -v, -q and -h are accepted before the command word and
// after it alike, -v and -q as often as given.
#ifndef TESSEL_TOOL_COMMAND_LINE_H
#define TESSEL_TOOL_COMMAND_LINE_H

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool {

// A mistake in the command line; the message names it, and `helpCommand`
// ("tessel sign", or "tessel" before a command) says where the help is.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message, std::string helpCommand = "")
        : std::runtime_error(message), helpCommand_(std::move(helpCommand)) {}
    const std::string& helpCommand() const { return helpCommand_; }

private:
    std::string helpCommand_;
};

// One row of a command's option table: what the parser accepts and what
// the help says of it, so that the two cannot disagree.  A row without a
// long name is no option: its text is a paragraph of the help, placed
// among the options where it stands.
struct OptionDefinition {
    char shortName;         // 0 when the option has a long form only
    const char* longName;   // without the leading dashes; null for a paragraph
    const char* valueName;  // the value as the help names it ("KEY"); null for a flag
    const char* help;       // one sentence, wrapped by the help's layout
    // May be given more than once; every value is kept, in order.
    bool repeatable = false;
    // An older long name that still means this option (without dashes);
    // the option is known by `longName` whichever spelling gave it.
    const char* alias = nullptr;

    bool isOption() const { return longName != nullptr; }
    bool takesValue() const { return valueName != nullptr; }
};

// A paragraph of the help between option rows.
inline OptionDefinition helpParagraph(const char* text) { return {0, nullptr, nullptr, text}; }

class ParsedOptions {
public:
    bool has(const std::string& longName) const { return values_.count(longName) != 0; }
    // The option's value, or `fallback` when it was not given.
    std::string value(const std::string& longName, const std::string& fallback = "") const;
    // Every value of a repeatable option, in the order given.
    std::vector<std::string> values(const std::string& longName) const;
    const std::vector<std::string>& operands() const { return operands_; }

    void set(const std::string& longName, const std::string& value) { values_[longName] = value; }
    void setAll(const std::string& longName, std::vector<std::string> values);
    void addOperand(const std::string& operand) { operands_.push_back(operand); }

private:
    std::map<std::string, std::string> values_;
    std::map<std::string, std::vector<std::string>> repeated_;
    std::vector<std::string> operands_;
};

struct CommandDefinition {
    const char* name;
    // The command's own options; verbose (-v), quiet (-q) and help (-h) are
    // added to every command.
    std::vector<OptionDefinition> options;
    const char* summary;      // one line for the tool's list of commands
    const char* synopsis;     // the lines after "Usage: ", each ending in a newline
    const char* description;  // the text between the usage and the options
    int (*run)(const ParsedOptions&);
};

struct Invocation {
    const CommandDefinition* command = nullptr;  // none for the tool's help and version
    ParsedOptions options;                 // the command's, tool-wide flags merged in
    bool toolHelp = false;                 // -h before any command, or "help" alone
    bool version = false;
    std::vector<std::string> helpTopics;   // "tessel help sign"
    bool helpCommand = false;
};

// Throws UsageError for an unknown option or command (naming the nearest
// known one), an option given twice, a missing or an unexpected value, and
// for an option of the command where a value was due ("-k -o q.pkg": the
// value was forgotten, not named "-o").
Invocation parseCommandLine(int argc, char** argv, const std::vector<CommandDefinition>& commands);

// The tool's options before any command word: -v, -q, -h and -V.
std::vector<OptionDefinition> toolOptions();
// A command's own options, then -v, -q and -h.
std::vector<OptionDefinition> commandOptions(const CommandDefinition& command);

// The help of `command`: its usage, its description and every row of its
// option table, the options every command takes last.
std::string commandHelp(const CommandDefinition& command);

// The tool's help: its usage, `description`, the commands with their
// summaries and the tool-wide options, then `epilogue`.
std::string toolHelp(const std::vector<CommandDefinition>& commands, const char* description, const char* epilogue);

// Refuses names the tool will not take for a file: empty ones, and "-",
// which elsewhere means standard input or output.
void requireFileName(const std::string& what, const std::string& name);

}  // namespace tool

#endif
