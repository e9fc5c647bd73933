#include "command_line.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <utility>

namespace tool {
namespace {

const std::vector<OptionDefinition> kEveryCommand = {
    {'v', "verbose", false},
    {'q', "quiet", false},
    {'h', "help", false},
};

std::string spelled(const OptionDefinition& s) {
    return s.shortName != 0 ? std::string("-") + s.shortName : std::string("--") + s.longName;
}

std::string cliNames(const OptionDefinition& s) {
    std::string names = "--" + std::string(s.longName);
    return s.shortName != 0 ? std::string("-") + s.shortName + "," + names : names;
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

void registerOptions(Level& level, const std::vector<OptionDefinition>& definitions) {
    for (const OptionDefinition& s : definitions) {
        const auto many = s.repeatable ? CLI::MultiOptionPolicy::TakeAll : CLI::MultiOptionPolicy::Throw;
        CLI::Option* o = s.takesValue ? level.app->add_option(cliNames(s))->multi_option_policy(many)
                                      : level.app->add_flag(cliNames(s))->disable_flag_override();
        level.options.push_back({s, o});
    }
}

// CLI11's mismatch messages name the option by its long form; the tool's
// messages name it as the user most likely wrote it.
std::string mismatchMessage(const CLI::ParseError& e, const Level& level) {
    const std::string what = e.what();
    for (const Registered& r : level.options) {
        const std::string name = r.definition.longName;
        if (what.rfind("--" + name + ":", 0) != 0 && what.rfind(name + " ", 0) != 0) continue;
        if (!r.definition.takesValue) return "option " + spelled(r.definition) + " takes no value";
        if (what.find("At Most") != std::string::npos) return "option " + spelled(r.definition) + " given more than once";
        return "option " + spelled(r.definition) + " needs a value";
    }
    return what;
}

// What CLI11 could not place: unknown options, or for the tool itself, an
// unknown command word.
void refuseExtras(const Level& level, bool commandWords) {
    for (const std::string& extra : level.app->remaining()) {
        if (extra == "--") continue;
        if (extra.size() > 1 && extra[0] == '-')
            throw UsageError("unknown option '" + extra + "'", level.helpCommand);
        if (commandWords) throw UsageError("unknown command '" + extra + "'", level.helpCommand);
        throw UsageError("unexpected '" + extra + "'", level.helpCommand);
    }
}

ParsedOptions collect(const Level& level) {
    ParsedOptions parsed;
    for (const Registered& r : level.options) {
        if (r.option->count() == 0) continue;
        if (r.definition.repeatable) {
            parsed.setAll(r.definition.longName, r.option->results());
            continue;
        }
        // CLI11 counts a repeated flag; the tool takes each option once.
        if (r.option->count() > 1)
            throw UsageError("option " + spelled(r.definition) + " given more than once", level.helpCommand);
        const std::vector<std::string>& results = r.option->results();
        parsed.set(r.definition.longName, r.definition.takesValue && !results.empty() ? results.back() : "");
    }
    for (const std::string& operand : level.operands) parsed.addOperand(operand);
    return parsed;
}

}  // namespace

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
    registerOptions(top, kEveryCommand);
    CLI::Option* version = app.add_flag("--version")->disable_flag_override();

    std::vector<std::unique_ptr<Level>> levels;
    for (const CommandDefinition& c : commands) {
        CLI::App* sub = app.add_subcommand(c.name);
        configure(*sub);
        auto level = std::make_unique<Level>(Level{sub, {}, {}, std::string("tessel ") + c.name});
        registerOptions(*level, c.options);
        registerOptions(*level, kEveryCommand);
        sub->add_option("operands", level->operands);
        levels.push_back(std::move(level));
    }
    CLI::App* help = app.add_subcommand("help");
    configure(*help);
    std::vector<std::string> topics;
    help->add_option("topics", topics);

    const Level* failing = &top;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        for (const auto& level : levels)
            if (level->app->parsed()) failing = level.get();
        throw UsageError(mismatchMessage(e, *failing), failing->helpCommand);
    }
    refuseExtras(top, true);

    Invocation inv;
    ParsedOptions global = collect(top);
    inv.version = version->count() != 0;
    for (size_t i = 0; i < commands.size(); ++i) {
        if (!levels[i]->app->parsed()) continue;
        refuseExtras(*levels[i], false);
        inv.command = &commands[i];
        inv.options = collect(*levels[i]);
    }
    if (help->parsed()) {
        inv.helpCommand = true;
        inv.helpTopics = topics;
        refuseExtras(Level{help, {}, {}, "tessel"}, false);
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
