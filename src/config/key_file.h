#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/secret.h"

// Reading a private key from its file: apart from the rest of the configuration, so that the
// offline tools read keys as the service does without its network clients.
namespace config {

// The longest key file or token file read: far beyond any key, and small enough that a wrong
// path (a log, a disk image) fails at once instead of filling memory.
inline constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

// The 32 bytes of a hex private key file: the text may end in any mix of line feeds, carriage
// returns and spaces and may start with a lower-case "0x". Only form and length are checked.
// The file must be a regular file of at most kMaxKeyFileBytes (see base::ReadFile). Errors
// begin "load signer key: " and never quote the file's content.
[[nodiscard]] base::Result<base::SecretBytes> LoadSignerKey(const std::string& path);

}  // namespace config
