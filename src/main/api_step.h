#pragma once

#include <cstddef>
#include <cstdint>

#include "main/settings.h"

// Step 8 of start-up: the API.
namespace app {

struct Services;

// The tenant registry and API server into services, only when both directories are given.
// The server's tasks run until services.ctx is cancelled.
void StartAPI(const Settings& settings, Services& services);

// The API's connection limit under a descriptor limit of fdLimit: the configured one, or
// less, so that the watcher's own clients, the state and the logs keep descriptors enough.
std::size_t APIConnectionLimit(std::uint64_t configured, std::uint64_t fdLimit);

}  // namespace app
