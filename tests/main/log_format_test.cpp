#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

// A single-key start-up whose key file does not exist: a warning, then a fatal line.
std::vector<std::string> args(const std::string& format) {
    return {"-source-rpc",      "http://127.0.0.1:1",
            "-plyther-addr",    "0x5fbdb2315678afecb367f032d93f642f64180aa3",
            "-source-addr",     "bridge",
            "-signer-key-path", "/nonexistent/key",
            "-log-format",      format};
}

TEST(LogFormat, JSONGivesOneObjectALineWithTheSameMessages) {
    support::Process p(args("json"));
    EXPECT_EQ(p.Wait(), 1) << p.Stderr();
    std::vector<nlohmann::json> lines;
    for (const auto& line : p.Lines()) {
        auto doc = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << line;
        lines.push_back(std::move(doc));
    }
    ASSERT_EQ(lines.size(), 2u) << p.Stderr();
    EXPECT_EQ(lines[0]["level"], "warning");
    EXPECT_EQ(lines[0]["msg"],
              "WARNING: running in single-key mode \u2014 DEVELOPMENT ONLY, not safe for "
              "production");
    EXPECT_EQ(lines[1]["level"], "fatal");
    EXPECT_EQ(lines[1]["msg"],
              "load signer key: load signer key: open /nonexistent/key: no such file or "
              "directory");
    for (const auto& line : lines)
        EXPECT_TRUE(line["time"].is_string());
}

TEST(LogFormat, AnUnknownFormatEndsStartUp) {
    support::Process p(args("xml"));
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Lines(), (std::vector<std::string>{
                             "invalid config: config: log-format must be text or json, got "
                             "\"xml\""}));
}

}  // namespace
