#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace metrics::testing {

// The value of the sample line that begins with series ("name" or "name{labels}"), or nullopt.
inline std::optional<double> Sample(std::string_view text, std::string_view series) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
        if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
            return std::strtod(std::string(line.substr(series.size() + 1)).c_str(), nullptr);
        }
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return std::nullopt;
}

// What promtool said: its exit status and output.
struct PromtoolResult {
    int Status = -1;
    std::string Output;
};

// Writes input to a temporary file and runs `promtool <command> <file>` over it; nullopt
// without promtool or a file.
inline std::optional<PromtoolResult> runPromtool(const std::string& command,
                                                 const std::string& input) {
    std::string tool = PLYTH_PROMTOOL;
    if (tool.empty() || tool.ends_with("NOTFOUND")) return std::nullopt;
    char path[] = "/tmp/plyth-promtool-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return std::nullopt;
    FILE* f = ::fdopen(fd, "w");
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
    PromtoolResult r;
    std::string cmd = tool + " " + command + " " + path + " 2>&1";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr)
            r.Output += buf;
        int st = ::pclose(p);
        r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::remove(path);
    return r;
}

// Runs `promtool check metrics` over text.
inline std::optional<PromtoolResult> Promtool(const std::string& text) {
    return runPromtool("check metrics <", text);
}

// An alert expected to fire for the one node, with its summary.
struct FiringAlert {
    std::string Alert;
    std::string Summary;
};

// Runs `promtool test rules` over the alert rules at rulesPath with every sample of an
// exposition scraped at Unix time scrapedAt held for an hour, as scraped from one node whose
// scrape target is up, and expects none of quiet to fire by the hour's end and each of firing
// to. The test's clock starts at the scrape, so time stamps are given relative to it.
inline std::optional<PromtoolResult> PromtoolRules(const std::string& rulesPath,
                                                   const std::string& exposition,
                                                   double scrapedAt,
                                                   const std::vector<std::string>& quiet,
                                                   const std::vector<FiringAlert>& firing) {
    const std::string labels = R"(job="plyth-watcher",instance="node")";
    std::string yaml = "rule_files:\n  - " + rulesPath +
                       "\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n    input_series:\n"
                       "      - series: 'up{" +
                       labels + "}'\n        values: '1+0x60'\n";
    std::size_t at = 0;
    while (at < exposition.size()) {
        std::size_t nl = exposition.find('\n', at);
        if (nl == std::string::npos) nl = exposition.size();
        const std::string line = exposition.substr(at, nl - at);
        at = nl + 1;
        if (!line.starts_with("plyth_")) continue;
        const std::size_t space = line.rfind(' ');
        std::string series = line.substr(0, space);
        const std::string name = series.substr(0, series.find('{'));
        double v = std::strtod(line.c_str() + space + 1, nullptr);
        if (name.ends_with("_bucket") || !std::isfinite(v)) continue;
        if (name.ends_with("_timestamp_seconds")) v -= scrapedAt;
        series = series.find('{') == std::string::npos
                     ? series + "{" + labels + "}"
                     : series.substr(0, series.size() - 1) + "," + labels + "}";
        char value[64];
        std::snprintf(value, sizeof value, "%.17g", v);
        yaml += "      - series: '" + series + "'\n        values: '" + value + "+0x60'\n";
    }
    yaml += "    alert_rule_test:\n";
    for (const std::string& alert : quiet) {
        yaml +=
            "      - eval_time: 60m\n        alertname: " + alert + "\n        exp_alerts: []\n";
    }
    for (const FiringAlert& f : firing) {
        yaml += "      - eval_time: 60m\n        alertname: " + f.Alert +
                "\n        exp_alerts:\n          - exp_labels: {job: plyth-watcher, instance: "
                "node}\n            exp_annotations: {summary: \"" +
                f.Summary + "\"}\n";
    }
    auto r = runPromtool("test rules", yaml);
    if (r && r->Status != 0) r->Output += "\n" + yaml;
    return r;
}

// PromtoolRules with no alert expected to fire.
inline std::optional<PromtoolResult> PromtoolQuietRules(const std::string& rulesPath,
                                                        const std::string& exposition,
                                                        double scrapedAt,
                                                        const std::vector<std::string>& alerts) {
    return PromtoolRules(rulesPath, exposition, scrapedAt, alerts, {});
}

}  // namespace metrics::testing
