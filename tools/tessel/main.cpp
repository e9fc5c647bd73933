// tessel: signs firmware images into package containers, verifies packages,
// shows what a package holds and makes signing keys.
#include "command_line.h"
#include "commands.h"
#include "interrupts.h"
#include "library_log.h"
#include "nearest_word.h"
#include "outcome.h"

#include <tessel.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

// Recursion in a single return expression lets the comparison run inside static_assert, where
// std::strcmp cannot be relied on. Equality of the current characters is tested first, so the walk
// stops at the first difference or at the shared terminator and never runs past the end of either
// string: "1.2" against "1.2.0" ends at the fourth character, '\0' against '.', and gives false.
constexpr bool sameText(const char* a, const char* b) {
    return *a == *b && (*a == '\0' || sameText(a + 1, b + 1));
}
static_assert(sameText(TESSEL_VERSION, TESSEL_PROJECT_VERSION),
              "TESSEL_VERSION in tessel.h differs from the project version in CMakeLists.txt");

const char* const kToolDescription = "Signs firmware images into tessel package containers and checks them.\n";

const char* const kToolEpilogue =
    "Exit status: 0 on success, the library's result code (2 to 12) when an\n"
    "operation fails, 1 for usage errors and other failures, 128 + N when\n"
    "signal N (SIGINT, SIGTERM, SIGHUP) ended the run, which leaves nothing\n"
    "staged behind.  An input file that cannot be opened gives 2, one that is\n"
    "no regular file 3, whatever option names it.\n"
    "See tessel(1) for details.\n";

std::vector<tool::CommandDefinition> commands() {
    return {
        {"sign", tool::kSignOptions, "sign an image into a package (plain or certificate layout)", tool::kSignSynopsis,
         tool::kSignDescription, tool::runSign},
        {"verify", tool::kVerifyOptions, "verify a package and extract its payloads", tool::kVerifySynopsis,
         tool::kVerifyDescription, tool::runVerify},
        {"info", tool::kInfoOptions, "show what a package holds, field by field", tool::kInfoSynopsis,
         tool::kInfoDescription, tool::runInfo},
        {"keygen", tool::kKeygenOptions, "make an RSA signing key pair", tool::kKeygenSynopsis,
         tool::kKeygenDescription, tool::runKeygen},
        {"attach", tool::kAttachOptions, "complete an unsigned package with a signature made elsewhere",
         tool::kAttachSynopsis, tool::kAttachDescription, tool::runAttach},
    };
}

void printHelp(const std::string& text) { std::fputs(text.c_str(), stdout); }

// The help command, "tessel" or "tessel sign", yields the prefix of the message as well: the text
// after its first space. For "tessel sign" the space is at 6, so substr(7) gives "sign" and the
// hint reads "try 'tessel sign --help'".
int usageError(const tool::UsageError& e, const std::string& fallbackHelp) {
    const std::string& help = e.helpCommand().empty() ? fallbackHelp : e.helpCommand();
    std::string prefix = help == "tessel" ? "tessel" : help.substr(help.find(' ') + 1);
    tool::printRefusal(prefix, tool::EXIT_OTHER, std::string(e.what()) + "; try '" + help + " --help'");
    return tool::EXIT_OTHER;
}

int help(const std::vector<tool::CommandDefinition>& all, const std::vector<std::string>& topics) {
    if (topics.empty()) {
        printHelp(tool::toolHelp(all, kToolDescription, kToolEpilogue));
        return tool::EXIT_OK;
    }
    std::vector<std::string> names;
    for (const tool::CommandDefinition& c : all) {
        if (topics.size() == 1 && topics[0] == c.name) {
            printHelp(tool::commandHelp(c));
            return tool::EXIT_OK;
        }
        names.push_back(c.name);
    }
    return usageError(tool::UsageError("no help for '" + topics[0] + "'" + tool::didYouMean(topics[0], names), "tessel"),
                      "tessel");
}

int runCommand(const tool::CommandDefinition& command, const tool::ParsedOptions& opts) {
    if (opts.has("help")) {
        printHelp(tool::commandHelp(command));
        return tool::EXIT_OK;
    }
    tool::setQuiet(opts.has("quiet"));
    // Destroyed after the refusal below is printed, which it lets through.
    std::optional<tool::LibraryLogCopy> libraryLog;
    try {
        if (opts.has("verbose")) libraryLog.emplace();
        return command.run(opts);
    } catch (const tool::UsageError& e) {
        return usageError(e, std::string("tessel ") + command.name);
    } catch (const tool::ToolError& e) {
        tool::printRefusal(command.name, e.status(), e.what());
        return e.status();
    } catch (const std::bad_alloc&) {
        tool::printRefusal(command.name, tool::EXIT_OTHER, "out of memory");
    } catch (const std::exception& e) {
        tool::printRefusal(command.name, tool::EXIT_OTHER, e.what());
    }
    return tool::EXIT_OTHER;
}

}  // namespace

int main(int argc, char** argv) {
    tool::cleanUpOnInterrupt();
    // Outlives the parsed invocation, whose command pointer is used until runCommand returns.
    const std::vector<tool::CommandDefinition> all = commands();
    tool::Invocation inv;
    try {
        inv = tool::parseCommandLine(argc, argv, all);
    } catch (const tool::UsageError& e) {
        return usageError(e, "tessel");
    }
    // "tessel --help sign" as "tessel sign --help".
    if (inv.toolHelp && inv.command != nullptr) return help(all, {inv.command->name});
    // Tested before --version, so help wins when both are given.
    if (inv.toolHelp || (inv.helpCommand && inv.helpTopics.empty())) return help(all, {});
    if (inv.version) {
        std::printf("tessel %s\n", TESSEL_VERSION);
        return tool::EXIT_OK;
    }
    // At least one topic is present here, since the empty case returned above; help() relies on
    // that when it reads topics[0].
    if (inv.helpCommand) return help(all, inv.helpTopics);
    // Must come before the dereference in the last line.
    if (inv.command == nullptr) return usageError(tool::UsageError("no command given", "tessel"), "tessel");
    return runCommand(*inv.command, inv.options);
}
