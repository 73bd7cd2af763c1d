/*
 * Joins finished call threads when their endpoint is next wanted, and the rest at destruction.
 */
#include "plugins/quorum_calls.h"

namespace plugins {

EndpointCalls::~EndpointCalls() {
    // All are cancelled before any join, so the waits overlap.
    for (Slot& s : slots_) {
        if (s.ctx) s.ctx->Cancel();
    }
    for (Slot& s : slots_) {
        if (s.thread.joinable()) s.thread.join();
    }
}

bool EndpointCalls::free(std::size_t i) {
    Slot& s = slots_[i];
    if (!s.thread.joinable()) return true;
    if (!s.done->load()) return false;
    s.thread.join();
    s = Slot{};
    return true;
}

}  // namespace plugins
