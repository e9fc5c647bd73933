// tessel: signs firmware images into package containers, verifies packages
// and shows what a package holds.
#include "command_line.h"
#include "commands.h"
#include "outcome.h"

#include <tessel.h>

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

constexpr bool sameText(const char* a, const char* b) {
    return *a == *b && (*a == '\0' || sameText(a + 1, b + 1));
}
static_assert(sameText(TESSEL_VERSION, TESSEL_PROJECT_VERSION),
              "TESSEL_VERSION in tessel.h differs from the project version in CMakeLists.txt");

const char* const kToolHelp =
    "Usage: tessel [-v] COMMAND [OPTIONS] FILE\n"
    "       tessel --help | --version\n"
    "\n"
    "Signs firmware images into tessel package containers and checks them.\n"
    "\n"
    "Commands:\n"
    "  sign     sign an image into a package (plain or certificate layout)\n"
    "  verify   verify a package and extract its payloads\n"
    "  info     show what a package holds, field by field\n"
    "  help     show the help of a command: tessel help sign\n"
    "\n"
    "Options:\n"
    "  -v, --verbose   copy the library's log lines to standard error\n"
    "  -h, --help      show this help\n"
    "      --version   show the version\n"
    "\n"
    "Exit status: 0 on success, the library's result code (2 to 12) when an\n"
    "operation fails, 1 for usage errors and other failures.\n"
    "See tessel(1) for details.\n";

struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>&);
    const char* help;
};

const Command kCommands[] = {
    {"sign", tool::runSign, tool::kSignHelp},
    {"verify", tool::runVerify, tool::kVerifyHelp},
    {"info", tool::runInfo, tool::kInfoHelp},
};

const Command* findCommand(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

int usageError(const std::string& prefix, const std::string& message, const std::string& hint) {
    std::fprintf(stderr, "%s: %s; try '%s --help'\n", prefix.c_str(), message.c_str(), hint.c_str());
    return tool::EXIT_OTHER;
}

int runCommand(const Command& command, const std::vector<std::string>& args) {
    try {
        return command.run(args);
    } catch (const tool::UsageError& e) {
        return usageError(command.name, e.what(), std::string("tessel ") + command.name);
    } catch (const tool::ToolError& e) {
        std::fprintf(stderr, "%s: %s\n", command.name, e.what());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: out of memory\n", command.name);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", command.name, e.what());
    }
    return tool::EXIT_OTHER;
}

int help(const std::vector<std::string>& topics) {
    if (topics.empty()) {
        std::fputs(kToolHelp, stdout);
        return tool::EXIT_OK;
    }
    const Command* c = findCommand(topics[0]);
    if (c == nullptr || topics.size() > 1)
        return usageError("tessel", "no help for '" + topics[0] + "'", "tessel");
    std::fputs(c->help, stdout);
    return tool::EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    size_t i = 0;
    // Options before the command word apply to the tool as a whole.
    for (; i < words.size() && words[i].size() > 1 && words[i][0] == '-'; ++i) {
        const std::string& w = words[i];
        if (w == "-h" || w == "--help") return help({});
        if (w == "--version") {
            std::printf("tessel %s\n", TESSEL_VERSION);
            return tool::EXIT_OK;
        }
        if (w == "-v" || w == "--verbose") {
            tool::copyLibraryLogToStderr();
            continue;
        }
        if (w == "--") {
            ++i;
            break;
        }
        return usageError("tessel", "unknown option '" + w + "'", "tessel");
    }
    if (i >= words.size()) return usageError("tessel", "no command given", "tessel");
    std::string name = words[i];
    std::vector<std::string> rest(words.begin() + static_cast<long>(i) + 1, words.end());
    if (name == "help") return help(rest);
    const Command* command = findCommand(name);
    if (command == nullptr) return usageError("tessel", "unknown command '" + name + "'", "tessel");
    return runCommand(*command, rest);
}

namespace tool {

void copyLibraryLogToStderr() { ::openlog("tessel", LOG_PERROR, LOG_USER); }

}  // namespace tool
