#pragma once

#include <chrono>
#include <string>

#include "main/settings.h"
#include "state/status.h"

// -status: what the state directory says, printed for an operator without keys or network.
namespace app {

// The report as one JSON object: position, pending deposits and the age of the oldest, sent
// deposits, the last accepted backing total; times as Unix seconds, ages at now.
std::string StatusJSON(const state::StatusReport& report,
                       std::chrono::system_clock::time_point now);

// Prints StatusJSON of -state-dir to standard output and returns the exit status: 0, or 1
// with the reason on standard error when there is no state directory or it cannot be read.
int PrintStatus(const Settings& settings);

}  // namespace app
