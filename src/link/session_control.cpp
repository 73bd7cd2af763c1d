#include "link/session_control.h"

namespace links {

base::Bytes EncodeSessionControl(SessionControl c) {
    return base::Bytes{static_cast<std::uint8_t>(c)};
}

std::optional<SessionControl> DecodeSessionControl(base::ByteView body) {
    if (body.size() != 1) return std::nullopt;
    switch (static_cast<SessionControl>(body[0])) {
        case SessionControl::kLeave:
            return SessionControl::kLeave;
        case SessionControl::kDone:
            return SessionControl::kDone;
    }
    return std::nullopt;
}

}  // namespace links
