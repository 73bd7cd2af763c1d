#include "cosign/pool.h"

#include <algorithm>

namespace cosign {
namespace {

std::string key(const base::Bytes& id) {
    return std::string(id.begin(), id.end());
}

template <typename Map>
typename Map::iterator oldest(Map& m) {
    return std::min_element(m.begin(), m.end(), [](const auto& a, const auto& b) {
        return a.second.seq < b.second.seq;
    });
}

}  // namespace

bool PresignPool::Put(const std::vector<int>& signers,
                      base::Bytes id,
                      threshold::cmp::Presignature p) {
    std::lock_guard lock(mu_);
    auto& set = sets_[signers];
    if (!set.try_emplace(key(id), Entry{seq_, std::move(p)}).second) return false;
    ++seq_;
    while (set.size() > limit_)
        set.erase(oldest(set));
    return true;
}

bool PresignPool::Holds(const std::vector<int>& signers, const base::Bytes& id) {
    std::lock_guard lock(mu_);
    auto set = sets_.find(signers);
    return set != sets_.end() && set->second.contains(key(id));
}

void PresignPool::taken() {
    if (onTake_) onTake_();
}

std::optional<std::pair<base::Bytes, threshold::cmp::Presignature>> PresignPool::TakeOldest(
    const std::vector<int>& signers) {
    std::optional<std::pair<base::Bytes, threshold::cmp::Presignature>> out;
    {
        std::lock_guard lock(mu_);
        auto set = sets_.find(signers);
        if (set == sets_.end() || set->second.empty()) return std::nullopt;
        auto it = oldest(set->second);
        out.emplace(base::Bytes(it->first.begin(), it->first.end()), std::move(it->second.presig));
        set->second.erase(it);
    }
    taken();
    return out;
}

std::optional<threshold::cmp::Presignature> PresignPool::Take(const std::vector<int>& signers,
                                                              const base::Bytes& id) {
    std::optional<threshold::cmp::Presignature> out;
    {
        std::lock_guard lock(mu_);
        auto set = sets_.find(signers);
        if (set == sets_.end()) return std::nullopt;
        auto it = set->second.find(key(id));
        if (it == set->second.end()) return std::nullopt;
        out = std::move(it->second.presig);
        set->second.erase(it);
    }
    taken();
    return out;
}

std::size_t PresignPool::Size(const std::vector<int>& signers) {
    std::lock_guard lock(mu_);
    auto set = sets_.find(signers);
    return set == sets_.end() ? 0 : set->second.size();
}

void PresignPool::Clear() {
    std::lock_guard lock(mu_);
    sets_.clear();
}

}  // namespace cosign
