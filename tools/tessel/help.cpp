// The help texts, laid out from the option tables the parser reads.
#include "command_line.h"

#include <algorithm>

namespace tool {
namespace {

constexpr size_t kLineWidth = 79;
// An option whose names are wider than this has its text on the next line.
constexpr size_t kWidestNames = 24;

// "-k, --key KEY", "    --json": the option as the help names it.
std::string namesOf(const OptionDefinition& o) {
    std::string names = o.shortName != 0 ? std::string("-") + o.shortName + ", " : std::string("    ");
    names += std::string("--") + o.longName;
    if (o.takesValue()) names += std::string(" ") + o.valueName;
    return names;
}

// `text` broken between words into lines of at most `width` characters,
// every line after the first indented by `indent` spaces.
std::string wrapped(const std::string& text, size_t indent, size_t width) {
    std::string out, line;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find(' ', at), text.size());
        const std::string word = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line + "\n";
}

// The column where the options' texts start: past the widest names, up to
// kWidestNames.
size_t textColumn(const std::vector<OptionDefinition>& options) {
    size_t widest = 0;
    for (const OptionDefinition& o : options) {
        if (!o.isOption()) continue;
        const size_t width = namesOf(o).size();
        if (width <= kWidestNames) widest = std::max(widest, width);
    }
    return 2 + widest + 2;
}

std::string optionRow(const OptionDefinition& o, size_t column) {
    const std::string names = "  " + namesOf(o);
    if (names.size() + 2 > column) return names + "\n" + std::string(column, ' ') + wrapped(o.help, column, kLineWidth);
    return names + std::string(column - names.size(), ' ') + wrapped(o.help, column, kLineWidth);
}

std::string optionRows(const std::vector<OptionDefinition>& options) {
    const size_t column = textColumn(options);
    std::string out = "Options:\n";
    for (const OptionDefinition& o : options)
        out += o.isOption() ? optionRow(o, column) : "\n" + wrapped(o.help, 0, kLineWidth);
    return out;
}

std::string usage(const char* synopsis) {
    return std::string("Usage: ") + synopsis;
}

}  // namespace

std::string commandHelp(const CommandDefinition& command) {
    // The options every command takes close the command's first group of
    // rows, before the first paragraph.
    std::vector<OptionDefinition> rows = command.options;
    const auto paragraph = std::find_if(rows.begin(), rows.end(), [](const OptionDefinition& o) { return !o.isOption(); });
    const std::vector<OptionDefinition> all = commandOptions(command);
    rows.insert(paragraph, all.begin() + static_cast<std::ptrdiff_t>(command.options.size()), all.end());
    return usage(command.synopsis) + "\n" + command.description + "\n" + optionRows(rows);
}

std::string toolHelp(const std::vector<CommandDefinition>& commands, const char* description, const char* epilogue) {
    std::string list = "Commands:\n";
    for (const CommandDefinition& c : commands) {
        const std::string name = std::string("  ") + c.name;
        list += name + std::string(std::max<size_t>(11, name.size() + 2) - name.size(), ' ') + c.summary + "\n";
    }
    list += "  help     show the help of a command: tessel help sign\n";
    return usage("tessel [-v] [-q] COMMAND [OPTIONS] FILE\n       tessel --help [COMMAND] | --version\n") + "\n" +
           description + "\n" + list + "\n" + optionRows(toolOptions()) + "\n" + epilogue;
}

}  // namespace tool
