#include "command_line.h"

#include "nearest_word.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace tool {
namespace {

// More -v or -q say no more than one does, and scripts that add their own
// to a user's should not break.
const std::vector<OptionDefinition> kEveryCommand = {
    {'v', "verbose", nullptr, "copy the library's log lines to standard error", true},
    {'q', "quiet", nullptr, "print nothing on standard output on success", true},
    {'h', "help", nullptr, "show this help"},
};

std::string spelled(const OptionDefinition& s) {
    return s.shortName != 0 ? std::string("-") + s.shortName : std::string("--") + s.longName;
}

std::string cliNames(const OptionDefinition& s) {
    std::string names = "--" + std::string(s.longName);
    if (s.alias != nullptr) names += ",--" + std::string(s.alias);
    return s.shortName != 0 ? std::string("-") + s.shortName + "," + names : names;
}

const OptionDefinition* findLong(const std::vector<OptionDefinition>& options, const std::string& name) {
    for (const OptionDefinition& o : options)
        if (o.isOption() && (name == o.longName || (o.alias != nullptr && name == o.alias))) return &o;
    return nullptr;
}

const OptionDefinition* findShort(const std::vector<OptionDefinition>& options, char name) {
    for (const OptionDefinition& o : options)
        if (o.isOption() && o.shortName != 0 && o.shortName == name) return &o;
    return nullptr;
}

// "--json", "--type=2", "-o", "-vk": a word spelled as one of `options`.
bool namesOption(const std::vector<OptionDefinition>& options, const std::string& word) {
    if (word.size() < 2 || word[0] != '-') return false;
    if (word[1] == '-') return findLong(options, word.substr(2, word.find('=') - 2)) != nullptr;
    return findShort(options, word[1]) != nullptr;
}

// The option, as spelled, that takes the next word as its value: "-k" or
// "--key" alone, or a cluster that ends in one ("-vk").  Nothing for a word
// that carries its value ("--key=K", "-kK") or is no option that takes one.
std::optional<std::string> optionBeforeItsValue(const std::vector<OptionDefinition>& options,
                                                const std::string& word) {
    if (word.size() < 2 || word[0] != '-' || word == "--") return std::nullopt;
    if (word[1] == '-') {
        const OptionDefinition* o = word.find('=') == std::string::npos ? findLong(options, word.substr(2)) : nullptr;
        return o != nullptr && o->takesValue() ? std::optional<std::string>(word) : std::nullopt;
    }
    for (size_t i = 1; i < word.size(); ++i) {
        const OptionDefinition* o = findShort(options, word[i]);
        if (o == nullptr) return std::nullopt;
        if (o->takesValue()) return i + 1 == word.size() ? std::optional<std::string>(spelled(*o)) : std::nullopt;
    }
    return std::nullopt;
}

const CommandDefinition* commandNamed(const std::vector<CommandDefinition>& commands, const std::string& name) {
    for (const CommandDefinition& c : commands)
        if (name == c.name) return &c;
    return nullptr;
}

// "--json=yes", a value attached to a flag's long name, and "--key=", an
// empty one attached to an option's (CLI11 would take the next word instead).
void refuseAttachedValue(const std::vector<OptionDefinition>& options, const std::string& word, const std::string& help) {
    if (word.size() < 3 || word.compare(0, 2, "--") != 0) return;
    const size_t equals = word.find('=');
    if (equals == std::string::npos) return;
    const OptionDefinition* o = findLong(options, word.substr(2, equals - 2));
    if (o == nullptr) return;
    if (!o->takesValue()) throw UsageError("option " + spelled(*o) + " takes no value", help);
    if (equals + 1 == word.size())
        throw UsageError("option " + word.substr(0, equals) + " needs a value (got an empty one)", help);
}

// CLI11 takes whatever follows an option as its value.  An option of the
// command there means the value was forgotten: "-k -o q.pkg fw.bin" would
// read a key named "-o" and take q.pkg for a second image.  A value that
// only starts with a dash ("-o -x") is a file name, and "--key=--json"
// says what it means.  Nothing after the option, or a value attached to a
// flag, is refused here too, from the option tables, before CLI11 sees them.
void refuseMisplacedValues(int argc, char** argv, const std::vector<CommandDefinition>& commands) {
    std::vector<OptionDefinition> options = toolOptions();
    std::string help = "tessel";
    bool commandSeen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") return;
        if (!commandSeen && !word.empty() && word[0] != '-') {
            commandSeen = true;
            const CommandDefinition* command = commandNamed(commands, word);
            if (command == nullptr) return;  // "help", or an unknown word: none of their options takes a value
            options = commandOptions(*command);
            help = std::string("tessel ") + command->name;
            continue;
        }
        refuseAttachedValue(options, word, help);
        const std::optional<std::string> option = optionBeforeItsValue(options, word);
        if (!option) continue;
        if (i + 1 == argc) throw UsageError("option " + *option + " needs a value", help);
        const std::string value = argv[++i];
        if (value == "--") throw UsageError("option " + *option + " needs a value (got --)", help);
        if (namesOption(options, value))
            throw UsageError("option " + *option + " needs a value (got the option " + value + ")", help);
    }
}

// One option as registered with CLI11, read back after the parse.
struct Registered {
    OptionDefinition definition;
    CLI::Option* option;
};

// A subcommand, or the tool itself, with the options it registered.
struct Level {
    CLI::App* app;
    std::vector<Registered> options;
    std::vector<std::string> operands;
    std::string helpCommand;
};

void configure(CLI::App& app) {
    // The tool writes its own help texts and its own messages: CLI11 parses.
    app.set_help_flag();
    app.allow_extras();
}

// Every option keeps all it was given, so that CLI11 refuses nothing the
// tool words itself: a repeated option is counted after the parse, and the
// values the tables forbid are refused before it.
void registerOptions(Level& level, const std::vector<OptionDefinition>& definitions) {
    for (const OptionDefinition& s : definitions) {
        if (!s.isOption()) continue;
        CLI::Option* o = s.takesValue() ? level.app->add_option(cliNames(s)) : level.app->add_flag(cliNames(s));
        o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        level.options.push_back({s, o});
    }
}

std::vector<std::string> longNames(const Level& level) {
    std::vector<std::string> names;
    for (const Registered& r : level.options) names.push_back(std::string("--") + r.definition.longName);
    return names;
}

// What CLI11 could not place: unknown options, or for the tool itself, an
// unknown command word; the nearest known one is named.
void refuseExtras(const Level& level, const std::vector<std::string>& commandWords) {
    for (const std::string& extra : level.app->remaining()) {
        if (extra == "--") continue;
        if (extra.rfind("--", 0) == 0)
            throw UsageError("unknown option '" + extra + "'" + didYouMean(extra.substr(0, extra.find('=')), longNames(level)),
                             level.helpCommand);
        if (extra.size() > 1 && extra[0] == '-')
            throw UsageError("unknown option '" + extra + "'", level.helpCommand);
        if (!commandWords.empty())
            throw UsageError("unknown command '" + extra + "'" + didYouMean(extra, commandWords), level.helpCommand);
        throw UsageError("unexpected '" + extra + "'", level.helpCommand);
    }
}

ParsedOptions collect(const Level& level) {
    ParsedOptions parsed;
    for (const Registered& r : level.options) {
        if (r.option->count() == 0) continue;
        // A repeatable flag is counted; the tool only asks whether it was given.
        if (r.definition.repeatable && !r.definition.takesValue()) {
            parsed.set(r.definition.longName, "");
            continue;
        }
        if (r.definition.repeatable) {
            parsed.setAll(r.definition.longName, r.option->results());
            continue;
        }
        // The tool takes each other option once.
        if (r.option->count() > 1)
            throw UsageError("option " + spelled(r.definition) + " given more than once", level.helpCommand);
        const std::vector<std::string>& results = r.option->results();
        parsed.set(r.definition.longName, r.definition.takesValue() && !results.empty() ? results.back() : "");
    }
    for (const std::string& operand : level.operands) parsed.addOperand(operand);
    return parsed;
}

}  // namespace

std::vector<OptionDefinition> toolOptions() {
    std::vector<OptionDefinition> options = kEveryCommand;
    options.back().help = "show this help, or with a command its help";
    options.push_back({'V', "version", nullptr, "show the version"});
    return options;
}

std::vector<OptionDefinition> commandOptions(const CommandDefinition& c) {
    std::vector<OptionDefinition> options = c.options;
    options.insert(options.end(), kEveryCommand.begin(), kEveryCommand.end());
    return options;
}

std::string ParsedOptions::value(const std::string& longName, const std::string& fallback) const {
    auto it = values_.find(longName);
    return it == values_.end() ? fallback : it->second;
}

std::vector<std::string> ParsedOptions::values(const std::string& longName) const {
    auto it = repeated_.find(longName);
    return it == repeated_.end() ? std::vector<std::string>() : it->second;
}

void ParsedOptions::setAll(const std::string& longName, std::vector<std::string> values) {
    if (!values.empty()) values_[longName] = values.back();
    repeated_[longName] = std::move(values);
}

Invocation parseCommandLine(int argc, char** argv, const std::vector<CommandDefinition>& commands) {
    CLI::App app;
    configure(app);
    app.require_subcommand(0, 1);  // one command; later command words are operands
    Level top{&app, {}, {}, "tessel"};
    registerOptions(top, toolOptions());

    std::vector<std::unique_ptr<Level>> levels;
    for (const CommandDefinition& c : commands) {
        CLI::App* sub = app.add_subcommand(c.name);
        configure(*sub);
        auto level = std::make_unique<Level>(Level{sub, {}, {}, std::string("tessel ") + c.name});
        registerOptions(*level, commandOptions(c));
        sub->add_option("operands", level->operands);
        levels.push_back(std::move(level));
    }
    CLI::App* help = app.add_subcommand("help");
    configure(*help);
    std::vector<std::string> topics;
    help->add_option("topics", topics);

    refuseMisplacedValues(argc, argv, commands);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Whatever the tables let through and CLI11 still refuses, in its words.
        const Level* failing = &top;
        for (const auto& level : levels)
            if (level->app->parsed()) failing = level.get();
        throw UsageError(e.what(), failing->helpCommand);
    }
    std::vector<std::string> commandWords;
    for (const CommandDefinition& c : commands) commandWords.push_back(c.name);
    commandWords.push_back("help");
    refuseExtras(top, commandWords);

    Invocation inv;
    ParsedOptions global = collect(top);
    inv.version = global.has("version");
    for (size_t i = 0; i < commands.size(); ++i) {
        if (!levels[i]->app->parsed()) continue;
        refuseExtras(*levels[i], {});
        inv.command = &commands[i];
        inv.options = collect(*levels[i]);
    }
    if (help->parsed()) {
        inv.helpCommand = true;
        inv.helpTopics = topics;
        refuseExtras(Level{help, {}, {}, "tessel"}, {});
    }
    for (const char* flag : {"verbose", "quiet"})
        if (global.has(flag)) inv.options.set(flag, "");
    inv.toolHelp = global.has("help");
    return inv;
}

void requireFileName(const std::string& what, const std::string& name) {
    if (name.empty()) throw UsageError(what + " is an empty file name");
    if (name == "-")
        throw UsageError(what + " is '-': standard input and output are not used, name a file"
                         " (for a file called '-', write './-')");
}

}  // namespace tool
