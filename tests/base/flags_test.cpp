#include "base/flags.h"

#include <gtest/gtest.h>

#include <chrono>

namespace base {
namespace {

using namespace std::chrono_literals;

struct Values {
    std::string name = "def";
    bool on = false;
    std::uint64_t count = 7;
    Duration every = 5s;
};

struct Parsed {
    Values v;
    std::vector<std::string> rest;
    std::string err;  // empty on success
};

Parsed parse(std::vector<std::string> args) {
    Parsed p;
    FlagSet f("prog");
    f.String("name", &p.v.name, "a name");
    f.Bool("on", &p.v.on, "a switch");
    f.Uint64("count", &p.v.count, "a count");
    f.DurationFlag("every", &p.v.every, "a period");
    auto r = f.Parse(args);
    if (r) {
        p.rest = *r;
    } else {
        p.err = r.error().Is(ErrHelp) ? "<help>" : r.error().Message();
    }
    return p;
}

struct FormCase {
    const char* label;
    std::vector<std::string> args;
    std::string wantName;
    bool wantOn;
    std::uint64_t wantCount;
    Duration wantEvery;
    std::vector<std::string> wantRest;
};

// clang-format off
const FormCase kForms[] = {
    {"nothing",             {},                           "def", false, 7,   5s, {}},
    {"one dash and space",  {"-name", "x"},               "x",   false, 7,   5s, {}},
    {"two dashes equals",   {"--name=x"},                 "x",   false, 7,   5s, {}},
    {"empty value",         {"--name="},                  "",    false, 7,   5s, {}},
    {"value with equals",   {"-name=a=b"},                "a=b", false, 7,   5s, {}},
    {"bare boolean",        {"--on"},                     "def", true,  7,   5s, {}},
    {"boolean false",       {"-on=false", "-count", "1"}, "def", false, 1,   5s, {}},
    {"boolean T",           {"-on=T"},                    "def", true,  7,   5s, {}},
    {"boolean takes no next argument", {"-on", "false"},  "def", true,  7,   5s, {"false"}},
    {"hex",                 {"-count=0x1F"},              "def", false, 31,  5s, {}},
    {"octal 0o",            {"-count=0o17"},              "def", false, 15,  5s, {}},
    {"octal leading zero",  {"-count=017"},               "def", false, 15,  5s, {}},
    {"binary",              {"-count=0b101"},             "def", false, 5,   5s, {}},
    {"zero",                {"-count=0"},                 "def", false, 0,   5s, {}},
    {"max",                 {"-count=18446744073709551615"}, "def", false, UINT64_MAX, 5s, {}},
    {"duration",            {"-every", "1m30s"},          "def", false, 7,   90s, {}},
    {"later flag wins",     {"-name=a", "--name", "b"},   "b",   false, 7,   5s, {}},
    {"stops at non-flag",   {"-name=a", "pos", "-name=b"}, "a",  false, 7,   5s, {"pos", "-name=b"}},
    {"lone dash is a non-flag", {"-", "-name=b"},         "def", false, 7,   5s, {"-", "-name=b"}},
    {"double dash ends",    {"--", "-name=b"},            "def", false, 7,   5s, {"-name=b"}},
    {"value may look like a flag", {"-name", "-on"},      "-on", false, 7,   5s, {}},
};
// clang-format on

TEST(FlagSet, AcceptsForms) {
    for (const auto& c : kForms) {
        SCOPED_TRACE(c.label);
        Parsed p = parse(c.args);
        ASSERT_EQ(p.err, "");
        EXPECT_EQ(p.v.name, c.wantName);
        EXPECT_EQ(p.v.on, c.wantOn);
        EXPECT_EQ(p.v.count, c.wantCount);
        EXPECT_EQ(p.v.every.count(), c.wantEvery.count());
        EXPECT_EQ(p.rest, c.wantRest);
    }
}

struct ErrorCase {
    std::vector<std::string> args;
    const char* want;
};

// clang-format off
const ErrorCase kErrors[] = {
    {{"-h"},                "<help>"},
    {{"--help"},            "<help>"},
    {{"-nope"},             "flag provided but not defined: -nope"},
    {{"-name"},             "flag needs an argument: -name"},
    {{"---name=x"},         "bad flag syntax: ---name=x"},
    {{"-=x"},               "bad flag syntax: -=x"},
    {{"-on=yes"},           "invalid boolean value \"yes\" for -on: parse error"},
    {{"-count=-1"},         "invalid value \"-1\" for flag -count: parse error"},
    {{"-count=12a"},        "invalid value \"12a\" for flag -count: parse error"},
    {{"-count=0x"},         "invalid value \"0x\" for flag -count: parse error"},
    {{"-count=09"},         "invalid value \"09\" for flag -count: parse error"},
    {{"-count=18446744073709551616"},
                            "invalid value \"18446744073709551616\" for flag -count: value out of range"},
    {{"-every=5"},          "invalid value \"5\" for flag -every: parse error"},
};
// clang-format on

TEST(FlagSet, RefusesWithParserMessage) {
    for (const auto& c : kErrors) {
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(parse(c.args).err, c.want);
    }
}

TEST(FlagSet, UsageListsFlagsInOrderWithNonZeroDefaults) {
    Values v;
    v.count = 0;
    FlagSet f("prog");
    f.String("name", &v.name, "a name");
    f.Bool("on", &v.on, "a switch");
    f.Uint64("count", &v.count, "a count");
    f.DurationFlag("every", &v.every, "a period");
    EXPECT_EQ(f.Usage(),
              "Usage of prog:\n"
              "  -name string\n    \ta name (default \"def\")\n"
              "  -on\n    \ta switch\n"
              "  -count uint\n    \ta count\n"
              "  -every duration\n    \ta period (default 5s)\n");
}

}  // namespace
}  // namespace base
