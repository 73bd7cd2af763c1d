#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"

// The control frames about a session itself rather than about what runs in it, alike for
// signing and for the key ceremony. Body: one type byte, nothing after it. The type bytes are
// kept apart from those of the co-signers' own control frames.
namespace links {

enum class SessionControl : std::uint8_t {
    kLeave = 2,  // the sender leaves the frame's session (declined or aborted)
    kDone = 8,   // the sender holds the session's result and sends nothing more in it
};

base::Bytes EncodeSessionControl(SessionControl c);
// The session control that body is, or nothing for any other body.
std::optional<SessionControl> DecodeSessionControl(base::ByteView body);

}  // namespace links
