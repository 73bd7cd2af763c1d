#include "api/json_writer.h"

#include <gtest/gtest.h>

namespace api {
namespace {

TEST(AppendJSONString, EscapesForHTMLAndRepairsUTF8) {
    struct Case {
        const char* name;
        std::string in;
        const char* want;
    };
    // clang-format off
    const Case cases[] = {
        {"plain",                   "abc",                    R"("abc")"},
        {"quote and backslash",     "a\"b\\c",                R"("a\"b\\c")"},
        {"line breaks and tab",     "\n\r\t",                 R"("\n\r\t")"},
        {"other control bytes",     std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
        {"delete passes",           "\x7f",                   "\"\x7f\""},
        {"HTML-sensitive",          "<a href='x'>&</a>",      R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
        {"line and paragraph sep.", "\u2028\u2029",           R"("\u2028\u2029")"},
        {"neighbours of the seps",  "\u2027\u202a",           "\"\u2027\u202a\""},
        {"two- to four-byte UTF-8", "é€😀",                   "\"é€😀\""},
        {"stray byte",              "a\xff" "b",              R"("a\ufffdb")"},
        {"truncated sequence",      "\xe2\x82",               R"("\ufffd\ufffd")"},
        {"overlong slash",          "\xc0\xaf",               R"("\ufffd\ufffd")"},
        {"surrogate",               "\xed\xa0\x80",           R"("\ufffd\ufffd\ufffd")"},
        {"above U+10FFFF",          "\xf4\x90\x80\x80",       R"("\ufffd\ufffd\ufffd\ufffd")"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        AppendJSONString(out, c.in);
        EXPECT_EQ(out, c.want);
    }
}

TEST(JSONWriter, SeparatesMembersAndItems) {
    std::string out;
    JSONWriter jw(out);
    jw.BeginObject();
    jw.Key("a");
    jw.BeginArray();
    jw.Uint(18446744073709551615u);
    jw.Int(-9223372036854775807 - 1);
    jw.BeginObject();
    jw.EndObject();
    jw.BeginArray();
    jw.EndArray();
    jw.EndArray();
    jw.Key("b");
    jw.Null();
    jw.Key("c");
    jw.Bool(false);
    jw.EndObject();
    EXPECT_EQ(out, R"({"a":[18446744073709551615,-9223372036854775808,{},[]],"b":null,"c":false})");
}

}  // namespace
}  // namespace api
