#include "base/log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(Quote, EscapesWhatWouldHideInALogLine) {
    struct Case {
        const char* name;
        std::string in;
        const char* want;
    };
    // clang-format off
    const Case cases[] = {
        {"plain",               "opnet",                 R"("opnet")"},
        {"quote and backslash", "a\"b\\c",               R"("a\"b\\c")"},
        {"named controls",      "\n\r\t\a\b\f\v",        R"("\n\r\t\a\b\f\v")"},
        {"other controls",      std::string("\x01\0\x7f", 3), R"("\x01\x00\x7f")"},
        {"printable UTF-8",     "bücher-€-😀",           "\"bücher-€-😀\""},
        {"invalid byte",        "a\xff" "b",             R"("a\xffb")"},
        {"truncated sequence",  "\xe2\x82",              R"("\xe2\x82")"},
        {"C1 control",          "\xc2\x85",              R"("\u0085")"},
        {"no-break space",      "a\xc2\xa0" "b",         R"("a\u00a0b")"},
        {"line separator",      "\xe2\x80\xa8",          R"("\u2028")"},
        {"right-to-left mark",  "\xe2\x80\x8f",          R"("\u200f")"},
        {"byte order mark",     "\xef\xbb\xbf",          R"("\ufeff")"},
        {"private use plane",   "\xf3\xb0\x80\x80",      R"("\U000f0000")"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Quote(c.in), c.want);
    }
}

TEST(OutsideText, EscapesControlsAndCutsLongTexts) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    const std::string cut(300, 'a');
    // clang-format off
    const Case cases[] = {
        {"plain, unchanged",     "nonce too low: next 7", "nonce too low: next 7"},
        {"quotes kept",          R"(a"b\c)",              R"(a"b\c)"},
        {"a forged line",        "x\n2026/12/20 10:00:00 watcher: deposit relayed nonce=4242 tx=0xfeedface",
                                 R"(x\n2026/12/20 10:00:00 watcher: deposit relayed nonce=4242 tx=0xfeedface)"},
        {"carriage return, NUL", std::string("a\r\0b", 4), R"(a\r\x00b)"},
        {"line separator",       "a\xe2\x80\xa8" "b",     R"(a\u2028b)"},
        {"exactly the limit",    std::string(256, 'a'),   std::string(256, 'a')},
        {"cut with a mark",      cut,                     std::string(256, 'a') + "...[44 more bytes]"},
        {"escapes count",        std::string(255, 'a') + "\n", std::string(255, 'a') + "...[1 more bytes]"},
        {"UTF-8 not split",      std::string(255, 'a') + "\xc3\xbc", std::string(255, 'a') + "...[2 more bytes]"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OutsideText(c.in), c.want);
    }
    EXPECT_EQ(QuoteOutside("a\"\n"), R"("a\"\n")");
    EXPECT_EQ(QuoteOutside(std::string(1'000'000, '7')),
              "\"" + std::string(256, '7') + "\"...[999744 more bytes]");
}

TEST(ListText, BracketsAndSpaces) {
    EXPECT_EQ(ListText({}), "[]");
    EXPECT_EQ(ListText({"a.example", "b.example:8090"}), "[a.example b.example:8090]");
}

TEST(Panic, NamesTheCallersFileAndLine) {
    // The caller's place, from the tree's root, ahead of the text; the death regex is anchored.
    const int line = __LINE__ + 1;
    EXPECT_DEATH(Panic("boom: 42"),
                 fmt::format("^tests/base/log_test\\.cpp:{}: boom: 42\n$", line));
}

TEST(FormatLogLine, TextOrOneJSONObjectALine) {
    struct Case {
        const char* name;
        std::string message;
        bool fatal;
        std::string wantText;  // after the time stamp
        std::string wantJSON;  // after the time member
    };
    const Case cases[] = {
        {"info", "watcher: starting", false, "watcher: starting\n",
         R"("level":"info","msg":"watcher: starting"})"},
        {"warning", "WARNING: key file open", false, "WARNING: key file open\n",
         R"("level":"warning","msg":"WARNING: key file open"})"},
        {"fatal", "load tx key: no", true, "load tx key: no\n",
         R"("level":"fatal","msg":"load tx key: no"})"},
        {"one newline at the end dropped", "a\n", false, "a\n", R"("level":"info","msg":"a"})"},
        {"quotes, controls and bad UTF-8 escaped", "say \"hi\"\tnow\xff", false,
         "say \"hi\"\tnow\xff\n", R"("level":"info","msg":"say \"hi\"\tnow\ufffd"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base::SetLogFormat(base::LogFormat::kText);
        std::string text = base::FormatLogLine(c.message, c.fatal);
        ASSERT_GE(text.size(), 20u);
        EXPECT_EQ(text.substr(20), c.wantText);
        base::SetLogFormat(base::LogFormat::kJSON);
        std::string json = base::FormatLogLine(c.message, c.fatal);
        base::SetLogFormat(base::LogFormat::kText);
        // {"time":"2027-01-04T01:57:00.123Z",
        ASSERT_GE(json.size(), 35u) << json;
        EXPECT_EQ(json.substr(0, 9), R"({"time":")");
        EXPECT_EQ(json.substr(19, 1), "T");
        EXPECT_EQ(json.substr(32, 3), R"(Z",)");
        EXPECT_EQ(json.substr(35), c.wantJSON + "\n");
    }
}

}  // namespace
}  // namespace base
