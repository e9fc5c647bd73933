#include "command_line.h"

namespace tool {
namespace {

const OptionSpec* findLong(const std::vector<OptionSpec>& known, const std::string& name) {
    for (const OptionSpec& s : known)
        if (name == s.longName) return &s;
    return nullptr;
}

const OptionSpec* findShort(const std::vector<OptionSpec>& known, char c) {
    for (const OptionSpec& s : known)
        if (s.shortName != 0 && s.shortName == c) return &s;
    return nullptr;
}

std::string spelled(const OptionSpec& s) {
    return s.shortName != 0 ? std::string("-") + s.shortName : std::string("--") + s.longName;
}

}  // namespace

std::string ParsedOptions::value(const std::string& longName, const std::string& fallback) const {
    auto it = values_.find(longName);
    return it == values_.end() ? fallback : it->second;
}

ParsedOptions parseOptions(const std::vector<OptionSpec>& known, const std::vector<std::string>& args) {
    ParsedOptions parsed;
    auto store = [&](const OptionSpec& wanted, const std::string& value) {
        if (!parsed.values_.emplace(wanted.longName, value).second)
            throw UsageError("option " + spelled(wanted) + " given more than once");
    };
    size_t i = 0;
    // The value of an option that takes one: the rest of the word, or the next word.
    auto valueFor = [&](const OptionSpec& wanted, const std::string& rest) {
        if (!rest.empty()) return rest;
        if (i + 1 >= args.size()) throw UsageError("option " + spelled(wanted) + " needs a value");
        return args[++i];
    };
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            parsed.operands_.insert(parsed.operands_.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        if (arg.rfind("--", 0) == 0) {
            size_t eq = arg.find('=');
            std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const OptionSpec* wanted = findLong(known, name);
            if (wanted == nullptr) throw UsageError("unknown option '--" + name + "'");
            if (!wanted->takesValue) {
                if (eq != std::string::npos) throw UsageError("option --" + name + " takes no value");
                store(*wanted, "");
            } else if (eq != std::string::npos) {
                store(*wanted, arg.substr(eq + 1));
            } else {
                store(*wanted, valueFor(*wanted, ""));
            }
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-') {
            for (size_t k = 1; k < arg.size(); ++k) {
                const OptionSpec* wanted = findShort(known, arg[k]);
                if (wanted == nullptr) throw UsageError(std::string("unknown option '-") + arg[k] + "'");
                if (!wanted->takesValue) {
                    store(*wanted, "");
                    continue;
                }
                store(*wanted, valueFor(*wanted, arg.substr(k + 1)));
                break;
            }
            continue;
        }
        if (arg == "-")
            throw UsageError("'-' is not accepted: standard input and output are not used, name a file"
                             " (for a file called '-', write './-')");
        parsed.operands_.push_back(arg);
    }
    return parsed;
}

void requireFileName(const std::string& what, const std::string& name) {
    if (name.empty()) throw UsageError(what + " is an empty file name");
    if (name == "-")
        throw UsageError(what + " is '-': standard input and output are not used, name a file"
                         " (for a file called '-', write './-')");
}

}  // namespace tool
