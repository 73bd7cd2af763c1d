#pragma once

#include <memory>

#include "base/error.h"
#include "crypto/threshold/interfaces.h"

namespace threshold {

// Adds a scheme under its own ID(); called only from a scheme module's start-up code. A second
// scheme under one identifier is a programming error: the process aborts with
// "threshold: scheme <name> already registered" and the first one stays.
void RegisterScheme(std::shared_ptr<const Scheme> scheme);

// The registered scheme, or ErrSchemeNotFound. Safe from any number of threads at once.
[[nodiscard]] base::Result<std::shared_ptr<const Scheme>> GetScheme(SchemeID id);

}  // namespace threshold
