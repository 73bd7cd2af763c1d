#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "crypto/threshold/cmp/presign.h"

// The presignatures this node holds, per signer set, each under the id its presigning
// session's driver drew. The members of a set hold the same ids: the leader of a signing
// session names the one to use and every member takes its own part under that id. A part is
// handed out once and is gone from the pool when taken; parts dropped wipe their secrets
// (Presignature does). Thread-safe.
namespace cosign {

class PresignPool {
public:
    // At most limit parts per set; putting one more drops the oldest.
    explicit PresignPool(std::size_t limit) : limit_(limit) {}

    // Called after every part taken (by TakeOldest or Take), outside the pool's lock, so that
    // the set's driver can start a refill at once. Set before the pool is shared.
    void OnTake(std::function<void()> fn) { onTake_ = std::move(fn); }

    // Keeps p under id; false, dropping p, when the set holds a part under id already (a
    // leader that reused an id): the first stays.
    [[nodiscard]] bool Put(const std::vector<int>& signers,
                           base::Bytes id,
                           threshold::cmp::Presignature p);
    bool Holds(const std::vector<int>& signers, const base::Bytes& id);
    // The oldest part of the set, removed; nothing when the set has none.
    std::optional<std::pair<base::Bytes, threshold::cmp::Presignature>> TakeOldest(
        const std::vector<int>& signers);
    // The part under id, removed; nothing when this node has none under it.
    std::optional<threshold::cmp::Presignature> Take(const std::vector<int>& signers,
                                                     const base::Bytes& id);
    std::size_t Size(const std::vector<int>& signers);
    // Every part of every set dropped.
    void Clear();

private:
    void taken();

    struct Entry {
        std::uint64_t seq;
        threshold::cmp::Presignature presig;
    };
    const std::size_t limit_;
    std::function<void()> onTake_;
    std::mutex mu_;
    std::uint64_t seq_ = 0;
    std::map<std::vector<int>, std::map<std::string, Entry>> sets_;
};

}  // namespace cosign
