#include "cosign/backing.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/log.h"
#include "signer/signer.h"
#include "watcher/ports.h"

namespace cosign {

const base::Error ErrNotBackingLeader = base::Error::Sentinel(
    "cosign: this node does not propose backing attestations", watcher::ErrNotProposer);

namespace {

// Backing digests remembered as co-signed, at most.
constexpr std::size_t kMaxCosigned = 4096;

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::optional<std::string> BackingApproval::refusal(int from,
                                                    const base::BigInt& total,
                                                    std::uint64_t timestamp) {
    const std::int64_t now = unixNow();
    // A u64 beyond any clock reads as far ahead.
    const std::int64_t ts = timestamp > static_cast<std::uint64_t>(INT64_MAX / 2)
                                ? INT64_MAX / 2
                                : static_cast<std::int64_t>(timestamp);
    const auto tolerance = std::chrono::duration_cast<std::chrono::seconds>(opts_.Tolerance);
    if (ts - now > kAheadSkew.count()) {
        return fmt::format(
            "cosign: refused the backing attestation of party {}: time stamp {} is {}s ahead of "
            "this node's clock (at most {}s)",
            from, timestamp, ts - now, kAheadSkew.count());
    }
    if (now - ts > tolerance.count()) {
        return fmt::format(
            "cosign: refused the backing attestation of party {}: time stamp {} is {}s old by "
            "this node's clock (tolerance {})",
            from, timestamp, now - ts, base::FormatDuration(opts_.Tolerance));
    }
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
    return std::nullopt;
}

void BackingApproval::refuse(int from, const base::Bytes& session, const std::string& why) {
    node_.Send(from, FrameKind::kControl, session, Leave{});
    const auto now = Clock::now();
    std::size_t unlogged = 0;
    {
        std::lock_guard lock(mu_);
        Refusals& r = refusals_[from];
        if (now - r.windowStart >= kRefusalWindow) {
            r.windowStart = now;
            r.lines = 0;
        }
        // The same line again (a leader's retries) or too many within the window: counted.
        if (r.lines >= kRefusalLinesPerWindow || (r.lines > 0 && why == r.last)) {
            ++r.unlogged;
            return;
        }
        ++r.lines;
        r.last = why;
        unlogged = std::exchange(r.unlogged, 0);
    }
    if (unlogged == 0) {
        base::Logf("{}", why);
    } else {
        base::Logf("{} ({} more of party {} refused without a line before it)", why, unlogged,
                   from);
    }
}

void BackingApproval::Check(int from, const base::Bytes& session, base::ByteView message) {
    const auto fields = signer::UnpackBacking(message);
    if (!fields || fields->SrcChainID != opts_.ChainID) {
        return refuse(from, session,
                      fmt::format("cosign: refused a backing proposal of party {}: not a backing "
                                  "attestation of chain {}",
                                  from, opts_.ChainID));
    }
    if (!opts_.ReadBacking) {
        return refuse(from, session,
                      fmt::format("cosign: refused the backing attestation of party {}: this node "
                                  "reads no backing total",
                                  from));
    }
    if (const std::vector<int> up = node_.PartiesUp(); !Leads(from, up)) {
        return refuse(from, session,
                      fmt::format("cosign: refused the backing attestation of party {}: party {} "
                                  "leads the backing attestations now",
                                  from, Leader(up, Clock::now())));
    }
    const base::Hash32 digest = signer::AttestationDigest(message);
    switch (busy_(digest)) {
        case Activity::kFollowing:
            // The running call joins the proposal's session itself.
            base::Logf(
                "cosign: backing attestation of party {}: already co-signing it; the running "
                "call takes the proposal",
                from);
            return;
        case Activity::kLeading:
            return refuse(from, session,
                          fmt::format("cosign: refused the backing attestation of party {}: this "
                                      "node leads the same attestation",
                                      from));
        case Activity::kNone:
            break;
    }
    if (auto why = refusal(from, fields->TotalBacking, fields->Timestamp)) {
        return refuse(from, session, *why);
    }
    {
        std::lock_guard lock(mu_);
        if (cosigned_.size() > kMaxCosigned) cosigned_.clear();
        cosigned_[digest] = from;
    }
    auto sig = cosign_(message, digest, from);
    if (!sig) {
        base::Logf("cosign: co-signing the backing attestation of party {} failed: {}", from,
                   sig.error());
        return;
    }
    Attested();
    base::Logf("cosign: co-signed the backing attestation of party {}: total={} timestamp={}", from,
               fields->TotalBacking.str(), fields->Timestamp);
}

void BackingApproval::Attested() {
    std::lock_guard lock(mu_);
    attested_ = Clock::now();
}

std::size_t BackingApproval::turnsAt(Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (opts_.Interval.count() <= 0 || now <= attested_) return 0;
    return static_cast<std::size_t>((now - attested_) / opts_.Interval);
}

int BackingApproval::Leader(const std::vector<int>& up, Clock::time_point now) {
    return up[turnsAt(now) % up.size()];
}

bool BackingApproval::Leads(int party, const std::vector<int>& up) {
    const auto now = Clock::now();
    const auto grace = std::chrono::duration_cast<Clock::duration>(opts_.RoundTimeout);
    for (auto at : {now, now - grace, now + grace}) {
        if (Leader(up, at) == party) return true;
    }
    return false;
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
    // Alone at the front before any rotation: a lower party's link may not be up yet (every
    // node starting at once), and that party leads. Wait a round for one before proposing.
    auto first = [&] { return turnsAt(Clock::now()) == 0 && up.front() == node_.self; };
    const auto deadline = Clock::now() + opts_.RoundTimeout;
    const bool alone = first() && node_.self != 0;
    if (alone) {
        base::Logf(
            "cosign: no lower party reachable; waiting up to {} for one to lead the backing "
            "attestation",
            base::FormatDuration(opts_.RoundTimeout));
    }
    while (alone && first() && Clock::now() < deadline &&
           !stop_.WaitFor(std::chrono::milliseconds(100))) {
        up = node_.PartiesUp();
    }
    if (!Leads(node_.self, up)) {
        return base::Fail(base::Wrapf(ErrNotBackingLeader,
                                      "cosign: party {} proposes the backing attestations",
                                      Leader(up, Clock::now())));
    }
    return base::Ok();
}

}  // namespace cosign
