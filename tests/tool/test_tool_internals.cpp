// The tool's pieces that are easy to get wrong, on their own: UTF-8
// decoding, escaping for a terminal (the library's, which the tool shares)
// and in JSON strings, the option parser
// and its guesses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "json_output.h"
#include "nearest_word.h"
#include "support/escape.h"

using namespace tool;
using tessel::decodeUtf8;

TEST(ToolText, Utf8DecodingTakesOnlyWellFormedShortestSequences) {
    const struct {
        const char* what;
        std::string bytes;
        size_t length;  // 0: not a sequence
        uint32_t codePoint;
    } cases[] = {
        {"ASCII", "A", 1, 0x41},
        {"two bytes", "\xc3\xa9", 2, 0xe9},
        {"three bytes", "\xe2\x80\xae", 3, 0x202e},
        {"four bytes, the last code point", "\xf4\x8f\xbf\xbf", 4, 0x10ffff},
        {"overlong NUL", std::string("\xc0\x80", 2), 0, 0},
        {"overlong three-byte slash", "\xe0\x80\xaf", 0, 0},
        {"a surrogate", "\xed\xa0\x80", 0, 0},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
        {"cut short", "\xe2\x80", 0, 0},
        {"a continuation byte alone", "\x80", 0, 0},
        {"a lead byte followed by ASCII", "\xc3" "A", 0, 0},
        {"0xFF", "\xff", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t cp = 0xdeadbeef;
        const auto* s = reinterpret_cast<const unsigned char*>(c.bytes.data());
        EXPECT_EQ(c.length, decodeUtf8(s, c.bytes.size(), cp));
        if (c.length != 0) {
            EXPECT_EQ(c.codePoint, cp);
        }
    }
}

TEST(ToolText, EscapingKeepsPrintableTextAndDisarmsTheRest) {
    const struct {
        const char* what;
        std::string in, out;
    } cases[] = {
        {"plain text and a backslash", "fw\\v1.pkg", "fw\\v1.pkg"},
        {"printable UTF-8", "caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},
        {"an escape sequence", "\x1b[2Jx", "\\x1b[2Jx"},
        {"newline, tab and DEL", "a\nb\tc\x7f", "a\\nb\\tc\\x7f"},
        {"carriage return and another C0 control", "a\rb\x01", "a\\rb\\x01"},
        {"a NUL byte", std::string("a\0b", 3), "a\\x00b"},
        {"a C1 control in UTF-8", "\xc2\x9b" "31m", "\\u{009b}31m"},
        {"right-to-left override", "abc\xe2\x80\xae" "gpj.exe", "abc\\u{202e}gpj.exe"},
        {"bidirectional isolate", "\xe2\x81\xa6x", "\\u{2066}x"},
        {"invalid bytes one by one", "\xff\xfe", "\\xff\\xfe"},
        {"a sequence cut at the end", "ok\xe2\x80", "ok\\xe2\\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.out, tessel::escapedText(c.in));
    }
}

// The escapes are checked against nlohmann's own parser: what a JSON reader
// gets back for text that is UTF-8, and the lone surrogate U+DC80 + byte
// for each byte that is not.
TEST(ToolJson, StringsAreAsciiAndEveryByteComesBack) {
    const struct {
        const char* what;
        std::string in, written;
        bool utf8;  // nlohmann reads it back as it was
    } cases[] = {
        {"plain text", "fw.pkg", "\"fw.pkg\"", true},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", true},
        {"controls and DEL", "\x1b[2J\n\t\x7f", "\"\\u001b[2J\\n\\t\\u007f\"", true},
        {"a NUL byte", std::string("a\0b", 3), "\"a\\u0000b\"", true},
        {"UTF-8 beyond ASCII", "caf\xc3\xa9 \xe2\x80\xae", "\"caf\\u00e9 \\u202e\"", true},
        {"beyond the basic plane", "\xf0\x9f\x94\x91", "\"\\ud83d\\udd11\"", true},
        {"invalid bytes", "fw\xff\xc3.bin", "\"fw\\udcff\\udcc3.bin\"", false},
        {"an encoded surrogate is three invalid bytes", "\xed\xb3\xbf", "\"\\udced\\udcb3\\udcbf\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string written = jsonString(c.in);
        EXPECT_EQ(c.written, written);
        if (c.utf8) {
            EXPECT_EQ(c.in, Json::parse(written).get<std::string>());
        }
    }
}

TEST(ToolJson, DocumentsKeepNlohmannsLayout) {
    const Json doc = {{"schema", 1}, {"list", {1, 2}}, {"empty", Json::object()}, {"none", nullptr}};
    EXPECT_EQ(doc.dump(2), jsonText(doc));
}

namespace {

int noRun(const ParsedOptions&) { return 0; }

const std::vector<CommandDefinition> COMMANDS = {
    {"sign",
     {{'k', "key", "KEY", "the key"},
      {'o', "output", "OUTPUT", "the package"},
      {0, "stream", nullptr, "stream"},
      helpParagraph("Trust:"),
      {'C', "ca-cert", "CACERT", "the CA certificate", false, "ca"},
      {0, "intermediate", "FILE", "an intermediate", true}},
     "signs",
     "tessel sign -k KEY -o OUTPUT IMAGE\n",
     "Signs.\n",
     noRun},
    {"info", {{0, "json", nullptr, "as JSON"}}, "describes", "tessel info PACKAGE\n", "Describes.\n", noRun},
};

Invocation parse(std::vector<std::string> words) {
    words.insert(words.begin(), "tessel");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return parseCommandLine(static_cast<int>(words.size()), argv.data(), COMMANDS);
}

}  // namespace

TEST(ToolCommandLine, ShortLongAndClusteredFormsMeanTheSame) {
    const std::vector<std::vector<std::string>> spellings = {
        {"sign", "-k", "release.key", "-o", "fw.pkg", "--stream", "fw.bin"},
        {"sign", "-krelease.key", "-ofw.pkg", "fw.bin", "--stream"},
        {"sign", "--key=release.key", "--output", "fw.pkg", "--stream", "fw.bin"},
        {"sign", "fw.bin", "--stream", "--key", "release.key", "-o", "fw.pkg"},
    };
    for (const auto& words : spellings) {
        SCOPED_TRACE(testing::PrintToString(words));
        Invocation inv = parse(words);
        ASSERT_NE(nullptr, inv.command);
        EXPECT_STREQ("sign", inv.command->name);
        EXPECT_EQ("release.key", inv.options.value("key"));
        EXPECT_EQ("fw.pkg", inv.options.value("output"));
        EXPECT_TRUE(inv.options.has("stream"));
        EXPECT_FALSE(inv.options.has("verbose"));
        EXPECT_EQ(std::vector<std::string>{"fw.bin"}, inv.options.operands());
    }
}

TEST(ToolCommandLine, ToolWideFlagsWorkBeforeAndAfterTheCommandWord) {
    Invocation before = parse({"-vh"});
    EXPECT_TRUE(before.toolHelp);
    EXPECT_TRUE(before.options.has("verbose"));

    Invocation after = parse({"info", "-vq", "--json", "fw.pkg"});
    ASSERT_NE(nullptr, after.command);
    EXPECT_TRUE(after.options.has("verbose"));
    EXPECT_TRUE(after.options.has("quiet"));
    EXPECT_TRUE(after.options.has("json"));

    Invocation ended = parse({"info", "--", "-odd-name.pkg"});
    EXPECT_EQ(std::vector<std::string>{"-odd-name.pkg"}, ended.options.operands());
}

TEST(ToolCommandLine, MistakesAreUsageErrors) {
    const std::vector<std::vector<std::string>> mistakes = {
        {"sign", "--colour", "fw.bin"},       // unknown option
        {"sign", "-x", "fw.bin"},             // unknown short option
        {"frobnicate", "fw.bin"},             // unknown command
        {"sign", "fw.bin", "-k"},             // a value missing
        {"sign", "-k", "a.key", "-k", "b.key", "fw.bin"},  // given twice
        {"info", "--json=yes", "fw.pkg"},     // a value for a flag
        {"sign", "-k", "-o", "q.pkg", "fw.bin"},         // a forgotten value, the next option in its place
        {"sign", "-vk", "--stream", "fw.bin"},           // the same at the end of a cluster
        {"sign", "--ca", "--output=q.pkg", "fw.bin"},    // and after an older spelling
        {"sign", "-o", "--", "fw.bin"},                  // the end of the options is no value
        {"sign", "--ca", "a.pem", "-C", "b.pem", "fw.bin"},  // one option under two spellings
    };
    for (const auto& words : mistakes) {
        SCOPED_TRACE(testing::PrintToString(words));
        EXPECT_THROW(parse(words), UsageError);
    }
    EXPECT_THROW(requireFileName("the output", "-"), UsageError);
    EXPECT_THROW(requireFileName("the output", ""), UsageError);
    EXPECT_NO_THROW(requireFileName("the output", "./-"));
}

// Each mistake is worded from the option tables, naming the option as it
// was typed, and points at the help of the command it was typed for.
TEST(ToolCommandLine, MistakesAreWordedFromTheTables) {
    const struct {
        std::vector<std::string> words;
        const char* message;
        const char* help;
    } cases[] = {
        {{"sign", "fw.bin", "-k"}, "option -k needs a value", "tessel sign"},
        {{"sign", "fw.bin", "--key"}, "option --key needs a value", "tessel sign"},
        {{"sign", "-vk"}, "option -k needs a value", "tessel sign"},
        {{"sign", "-k", "a.key", "-k", "b.key", "fw.bin"}, "option -k given more than once", "tessel sign"},
        {{"sign", "--ca", "a.pem", "-C", "b.pem", "fw.bin"}, "option -C given more than once", "tessel sign"},
        {{"sign", "--stream", "--stream", "fw.bin"}, "option --stream given more than once", "tessel sign"},
        {{"info", "--json=yes", "fw.pkg"}, "option --json takes no value", "tessel info"},
        {{"info", "--json=", "fw.pkg"}, "option --json takes no value", "tessel info"},
        {{"--version=2"}, "option -V takes no value", "tessel"},
        {{"sign", "--key=", "-o", "q.pkg", "fw.bin"}, "option --key needs a value (got an empty one)", "tessel sign"},
        {{"sign", "--ca=", "fw.bin"}, "option --ca needs a value (got an empty one)", "tessel sign"},
        {{"sign", "-k", "-o", "q.pkg", "fw.bin"}, "option -k needs a value (got the option -o)", "tessel sign"},
        {{"sign", "-o", "--", "fw.bin"}, "option -o needs a value (got --)", "tessel sign"},
        {{"sign", "--colour", "fw.bin"}, "unknown option '--colour'", "tessel sign"},
        {{"sign", "--streem", "fw.bin"}, "unknown option '--streem' (did you mean --stream?)", "tessel sign"},
        {{"sign", "-x", "fw.bin"}, "unknown option '-x'", "tessel sign"},
        {{"frobnicate", "fw.bin"}, "unknown command 'frobnicate'", "tessel"},
        {{"infp", "fw.bin"}, "unknown command 'infp' (did you mean info?)", "tessel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        try {
            parse(c.words);
            ADD_FAILURE() << "no usage error";
        } catch (const UsageError& e) {
            EXPECT_EQ(c.message, std::string(e.what()));
            EXPECT_EQ(c.help, e.helpCommand());
        }
    }
}

// The help lists every row of the table in order, each option with its
// value's name, then the options every command takes; no line is wider
// than a terminal's 80 columns.
TEST(ToolHelp, ListsEveryRowOfTheTable) {
    const std::string help = commandHelp(COMMANDS[0]);
    EXPECT_EQ(0u, help.find("Usage: tessel sign -k KEY -o OUTPUT IMAGE\n\nSigns.\n\nOptions:\n"));
    size_t at = 0;
    for (const char* row : {"-k, --key KEY", "the key", "-o, --output OUTPUT", "the package", "    --stream", "stream",
                            "-v, --verbose", "-q, --quiet", "-h, --help", "\nTrust:\n", "-C, --ca-cert CACERT",
                            "the CA certificate", "    --intermediate FILE", "an intermediate"}) {
        SCOPED_TRACE(row);
        const size_t found = help.find(row, at);
        ASSERT_NE(std::string::npos, found) << help;
        at = found;
    }
    EXPECT_NE(std::string::npos, commandHelp(COMMANDS[1]).find("      --json     as JSON\n"));
    const std::string tool = toolHelp(COMMANDS, "Does things.\n", "The end.\n");
    for (const char* row : {"  sign     signs\n", "  info     describes\n", "  -V, --version  show the version\n"})
        EXPECT_NE(std::string::npos, tool.find(row)) << row;
    EXPECT_EQ(tool.size() - 9, tool.rfind("The end.\n"));
}

TEST(ToolHelp, LongTextsWrapUnderTheirColumn) {
    const std::string words = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen";
    const CommandDefinition c{"x",
                              {{'a', "alpha", "VALUE", words.c_str()},
                               {0, "an-option-with-a-long-name", "VALUE", "short"},
                               helpParagraph(words.c_str())},
                              "", "tessel x\n", "X.\n", noRun};
    const std::string help = commandHelp(c);
    std::string rejoined;
    size_t start = 0;
    while (start < help.size()) {
        const size_t end = help.find('\n', start);
        const std::string line = help.substr(start, end - start);
        EXPECT_LE(line.size(), 79u) << line;
        start = end + 1;
    }
    // The alpha row's words, in order, on lines that start at its column.
    const size_t first = help.find("  -a, --alpha VALUE  one");
    ASSERT_NE(std::string::npos, first) << help;
    EXPECT_NE(std::string::npos, help.find("\n                     ", first)) << help;
    // A name wider than the column puts its text on the next line.
    EXPECT_NE(std::string::npos, help.find("--an-option-with-a-long-name VALUE\n                     short\n")) << help;
    EXPECT_NE(std::string::npos, help.find("\n" + words.substr(0, 40))) << help;
}

TEST(ToolCommandLine, AnOlderSpellingIsTheSameOption) {
    for (const char* spelling : {"-C", "--ca-cert", "--ca"}) {
        SCOPED_TRACE(spelling);
        Invocation inv = parse({"sign", spelling, "ca.pem", "fw.bin"});
        EXPECT_EQ("ca.pem", inv.options.value("ca-cert"));
        EXPECT_FALSE(inv.options.has("ca"));
    }
}

TEST(ToolCommandLine, ValuesThatOnlyLookLikeOptionsAreTaken) {
    // No option of the command, or attached to its option: a value.
    EXPECT_EQ("-x", parse({"sign", "-o", "-x", "fw.bin"}).options.value("output"));
    EXPECT_EQ("--stream", parse({"sign", "--key=--stream", "fw.bin"}).options.value("key"));
    EXPECT_EQ("-o", parse({"sign", "-k-o", "fw.bin"}).options.value("key"));
    EXPECT_EQ("-k", parse({"sign", "-o", "q.pkg", "--", "-k"}).options.operands().back());
}

TEST(ToolCommandLine, VerboseAndQuietMayBeRepeated) {
    Invocation inv = parse({"-vv", "info", "-qv", "--quiet", "fw.pkg"});
    EXPECT_TRUE(inv.options.has("verbose"));
    EXPECT_TRUE(inv.options.has("quiet"));
    EXPECT_TRUE(parse({"-V"}).version);
}

TEST(ToolNearestWord, NamesOnlyASlipOfAKnownWord) {
    const std::vector<std::string> options = {"--stream", "--json", "--output", "--ca", "--chain-from-package"};
    const struct {
        const char* typed;
        const char* expected;  // nothing when null
    } cases[] = {
        {"--strem", "--stream"},           // a letter left out
        {"--jsno", "--json"},              // two swapped
        {"--outptu", "--output"},
        {"--chain-from-pkg", "--chain-from-package"},
        {"-stream", "--stream"},           // dashes are not letters
        {"--bogus", nullptr},
        {"--x", nullptr},                  // as far from --ca as --ca is long
        {"--frobnicate", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const std::optional<std::string> found = nearestWord(c.typed, options);
        EXPECT_EQ(c.expected != nullptr, found.has_value());
        if (c.expected != nullptr && found) {
            EXPECT_EQ(c.expected, *found);
        }
    }
    EXPECT_EQ(" (did you mean sign?)", didYouMean("sgin", {"sign", "verify", "info"}));
    EXPECT_EQ("", didYouMean("frobnicate", {"sign", "verify", "info"}));
}
