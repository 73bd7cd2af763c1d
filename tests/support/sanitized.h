#pragma once

namespace support {

// True in the sanitizer builds. Their shadow memory makes resident sizes no measure of the
// service's own, so memory bounds are checked in the plain build only; and their allocator
// neither calls the new handler nor lives within a small address-space limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace support
