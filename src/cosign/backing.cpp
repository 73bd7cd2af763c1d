#include "cosign/backing.h"

#include <fmt/format.h>

#include <chrono>

#include "base/log.h"
#include "signer/signer.h"
#include "watcher/ports.h"

namespace cosign {

const base::Error ErrNotBackingLeader = base::Error::Sentinel(
    "cosign: this node does not propose backing attestations", watcher::ErrNotProposer);

namespace {

// Backing digests remembered as co-signed, at most.
constexpr std::size_t kMaxCosigned = 4096;

std::uint64_t unixNow() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

std::optional<std::string> BackingApproval::refusal(int from,
                                                    const base::BigInt& total,
                                                    std::uint64_t timestamp) {
    auto own = opts_.ReadBacking(stop_);
    if (!own) {
        return fmt::format("cosign: backing attestation of party {} not co-signed: own reading: {}",
                           from, own.error());
    }
    if (*own != total) {
        return fmt::format(
            "cosign: refused the backing attestation of party {}: total {} differs from this "
            "node's reading {}",
            from, total.str(), own->str());
    }
    const std::uint64_t now = unixNow();
    const std::uint64_t off = now > timestamp ? now - timestamp : timestamp - now;
    const auto tolerance = std::chrono::duration_cast<std::chrono::seconds>(opts_.Tolerance);
    if (off > static_cast<std::uint64_t>(tolerance.count())) {
        return fmt::format(
            "cosign: refused the backing attestation of party {}: time stamp {} is {}s from this "
            "node's clock (tolerance {})",
            from, timestamp, off, base::FormatDuration(opts_.Tolerance));
    }
    return std::nullopt;
}

void BackingApproval::Check(int from, base::ByteView message) {
    const auto fields = signer::UnpackBacking(message);
    if (!fields || fields->SrcChainID != opts_.ChainID || !opts_.ReadBacking) return;
    const base::Hash32 digest = signer::AttestationDigest(message);
    if (busy_(digest)) return;  // already co-signing it
    if (auto why = refusal(from, fields->TotalBacking, fields->Timestamp)) {
        base::Logf("{}", *why);
        return;
    }
    {
        std::lock_guard lock(mu_);
        if (cosigned_.size() > kMaxCosigned) cosigned_.clear();
        cosigned_[digest] = from;
    }
    auto sig = cosign_(message, digest);
    if (!sig) {
        base::Logf("cosign: co-signing the backing attestation of party {} failed: {}", from,
                   sig.error());
        return;
    }
    base::Logf("cosign: co-signed the backing attestation of party {}: total={} timestamp={}", from,
               fields->TotalBacking.str(), fields->Timestamp);
}

base::Result<void> BackingApproval::MayPropose(const base::Hash32& digest) {
    {
        std::lock_guard lock(mu_);
        if (auto it = cosigned_.find(digest); it != cosigned_.end()) {
            return base::Fail(base::Wrapf(ErrNotBackingLeader,
                                          "cosign: party {} proposed this backing attestation",
                                          it->second));
        }
    }
    std::vector<int> up = node_.PartiesUp();
    // Alone at the front: a lower party's link may not be up yet (every node starting at once),
    // and that party leads. Wait a round for one before proposing.
    const auto deadline = std::chrono::steady_clock::now() + opts_.RoundTimeout;
    const bool alone = up.front() == node_.self && node_.self != 0;
    if (alone) {
        base::Logf(
            "cosign: no lower party reachable; waiting up to {} for one to lead the backing "
            "attestation",
            base::FormatDuration(opts_.RoundTimeout));
    }
    while (up.front() == node_.self && node_.self != 0 &&
           std::chrono::steady_clock::now() < deadline &&
           !stop_.WaitFor(std::chrono::milliseconds(100))) {
        up = node_.PartiesUp();
    }
    if (up.front() != node_.self) {
        return base::Fail(base::Wrapf(
            ErrNotBackingLeader, "cosign: party {} proposes the backing attestations", up.front()));
    }
    return base::Ok();
}

}  // namespace cosign
