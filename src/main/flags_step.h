#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "config/config.h"
#include "main/settings.h"

// Step 1 of start-up: defaults, environment, flags.
namespace app {

// The variable's value when it is set and not empty, else the fallback.
std::string EnvOrDefault(const char* key, const std::string& fallback);
// The numeric defaults taken from the environment; a value that does not read ends start-up.
void ApplyNumericEnv(config::Config& cfg);
// Registers the flags, in their order, onto cfg and settings (which hold the defaults).
void RegisterFlags(base::FlagSet& flags, config::Config& cfg, Settings& settings);
// The operator flags (metrics-addr, ready-max-pending-age, version), registered after those
// of RegisterFlags onto settings, which holds the defaults (PLYTH_METRICS_ADDR for
// metrics-addr).
void RegisterOperatorFlags(base::FlagSet& flags, config::Config& cfg, Settings& settings);
// Switches the log to the format of -log-format; any other value than text or json ends
// start-up.
void ApplyLogFormat(const Settings& settings);

// One WARNING line naming the arguments flag parsing did not read (it stops at the first word
// that is not a flag, or after "--"); nothing when rest is empty. A password in a URL among
// them shows as "***".
void WarnUnreadArguments(const std::vector<std::string>& rest);

// A number from the environment variable into target when the variable is set and not
// empty; a value that does not read ends start-up with its fatal line.
void UintFromEnv(const char* key, std::uint64_t& target);
// The same for a duration ("90s", "2m").
void DurationFromEnv(const char* key, base::Duration& target);
// The PLYTH_* variables that give flags their defaults, read into settings before the
// arguments are parsed. Error: "invalid value "<text>" for PLYTH_X: <cause>".
[[nodiscard]] base::Result<void> ReadEnvironment(Settings& settings);

}  // namespace app
