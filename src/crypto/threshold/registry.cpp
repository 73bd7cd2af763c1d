#include "crypto/threshold/registry.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/log.h"

namespace threshold {

namespace {

struct Registry {
    std::shared_mutex lock;
    std::map<SchemeID, std::shared_ptr<const Scheme>> schemes;
};

// Built on first use, so it exists before any scheme module's start-up code registers into it,
// whatever order the static initialisers run in.
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

void RegisterScheme(std::shared_ptr<const Scheme> scheme) {
    const SchemeID id = scheme->ID();
    Registry& r = registry();
    std::unique_lock lock(r.lock);
    if (r.schemes.contains(id)) {
        lock.unlock();
        base::Panic(fmt::format("threshold: scheme {} already registered", String(id)));
    }
    r.schemes.emplace(id, std::move(scheme));
}

base::Result<std::shared_ptr<const Scheme>> GetScheme(SchemeID id) {
    Registry& r = registry();
    std::shared_lock lock(r.lock);
    auto it = r.schemes.find(id);
    if (it == r.schemes.end()) return base::Fail(ErrSchemeNotFound);
    return it->second;
}

}  // namespace threshold
