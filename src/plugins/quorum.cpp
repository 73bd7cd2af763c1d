#include "plugins/quorum.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/log.h"
#include "net/rpc_endpoints.h"

namespace plugins {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kNoHold = std::numeric_limits<std::uint64_t>::max();

// Two reports of one nonce are the same deposit when everything that is signed, and the
// position that decides when, agree. The transaction id is not signed and may be written
// differently by different nodes.
bool sameDeposit(const DepositEvent& a, const DepositEvent& b) {
    return a.Recipient == b.Recipient && a.Amount == b.Amount && a.BlockHeight == b.BlockHeight;
}

bool has(const std::vector<std::size_t>& set, std::size_t i) {
    return std::find(set.begin(), set.end(), i) != set.end();
}

std::string describe(const DepositEvent& e) {
    return fmt::format("pos={} recipient={} amount={}", e.BlockHeight, base::HexEncode(e.Recipient),
                       base::BigIntText(e.Amount));
}

// One version of a nonce and the endpoints that report it (each at most once).
struct Version {
    const DepositEvent* event;
    std::vector<std::size_t> endpoints;
};

struct NonceReports {
    std::uint64_t lowest;  // the lowest position of its versions
    std::vector<Version> versions;
};

}  // namespace

// An answer's newest position: the head its source reported, or the end of what it read.
std::uint64_t HeadOf(const PollResult& r) {
    return r.Head.value_or(r.NewPos);
}

struct QuorumPlugin::Judgement {
    std::uint64_t head = 0;    // the K-th highest head answered
    std::uint64_t newPos = 0;  // the K-th highest position read, or lower to hold the boundary
    bool held = false;         // newPos holds the boundary, and is handed back as the head too
    std::vector<DepositEvent> accepted;
    // Some version is held that answers from endpoints not asked yet could decide.
    bool undecided = false;
    // An answer lags the highest by more than the depth: one more answer may raise the head.
    bool lagging = false;
    std::vector<std::string> lines;
    std::vector<std::size_t> outvoted;
};

QuorumPlugin::QuorumPlugin(std::vector<QuorumEndpoint> endpoints, QuorumOptions options)
    : endpoints_(std::move(endpoints)),
      options_(std::move(options)),
      pollHealth_(endpoints_.size()),
      backingHealth_(endpoints_.size()),
      ahead_(endpoints_.size(), false),
      calls_(endpoints_.size()) {
    if (endpoints_.empty()) base::Panic("plugins: a quorum without endpoints");
    if (options_.Quorum < 1 || options_.Quorum > endpoints_.size()) {
        base::Panic("plugins: quorum outside 1 to the number of endpoints");
    }
}

std::shared_ptr<QuorumPlugin> NewQuorumPlugin(std::vector<QuorumEndpoint> endpoints,
                                              QuorumOptions options) {
    return std::make_shared<QuorumPlugin>(std::move(endpoints), std::move(options));
}

void QuorumPlugin::report(const std::string& line) const {
    base::LogLine(line);
    if (options_.OnDisagreement) options_.OnDisagreement();
}

// The rule, per nonce in the confirmed range (from the caller's position to the depth below
// head, the K-th highest of the endpoints', and no further than K answers read; every position
// there is reached by at least K answers):
//   - one version reported by K or more endpoints: passed on; the others never are;
//   - two or more versions with K behind each: none is passed on, the nonce is held;
//   - no version with K behind it: a version is refuted when K endpoints that reached its
//     position answered without it; a nonce whose versions are all refuted is dropped,
//     otherwise it is held at its lowest unrefuted position.
// Holding at position p hands back p - 1 + depth as position and head, so that the watcher's
// boundary (the lower of the position and the head minus depth) stops at p - 1: nothing at or after
// p is signed, and the next poll asks from p - 1 again. Deposits decided above a held one wait for
// the boundary to pass it.
QuorumPlugin::Judgement QuorumPlugin::judge(const std::vector<std::optional<PollResult>>& answers,
                                            const std::vector<std::size_t>& order,
                                            std::uint64_t fromPos,
                                            std::uint64_t head) const {
    const std::size_t k = options_.Quorum;
    const std::uint64_t depth = options_.ConfirmationDepth;
    Judgement j;
    std::vector<std::uint64_t> reads, heads;
    for (const auto& a : answers) {
        if (!a) continue;
        reads.push_back(a->NewPos);
        // Confirmations count from the heads of the endpoints read, never past the bound: with
        // K = 1 another endpoint's head must not confirm what this one has barely seen.
        heads.push_back(std::min(HeadOf(*a), head));
        if (HeadOf(*a) < head && head - HeadOf(*a) > depth) j.lagging = true;
    }
    std::sort(reads.begin(), reads.end(), std::greater<>());
    std::sort(heads.begin(), heads.end(), std::greater<>());
    j.head = heads[k - 1];
    j.newPos = reads[k - 1];
    if (j.head <= depth) return j;
    const std::uint64_t confirmed = std::min(j.newPos, j.head - depth);

    std::vector<NonceReports> nonces;
    std::unordered_map<std::uint64_t, std::size_t> byNonce;
    for (std::size_t i : order) {
        if (!answers[i]) continue;
        for (const DepositEvent& e : answers[i]->Events) {
            if (e.BlockHeight <= fromPos || e.BlockHeight > confirmed) continue;
            auto [at, fresh] = byNonce.try_emplace(e.Nonce, nonces.size());
            if (fresh) nonces.push_back({e.BlockHeight, {}});
            NonceReports& n = nonces[at->second];
            n.lowest = std::min(n.lowest, e.BlockHeight);
            auto v = std::find_if(n.versions.begin(), n.versions.end(),
                                  [&](const Version& x) { return sameDeposit(*x.event, e); });
            if (v == n.versions.end()) {
                n.versions.push_back({&e, {i}});
            } else if (!has(v->endpoints, i)) {
                v->endpoints.push_back(i);
            }
        }
    }
    auto reaches = [&](std::size_t i, std::uint64_t pos) {
        return answers[i] && answers[i]->NewPos >= pos;
    };
    auto without = [&](const Version& v) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            if (reaches(i, v.event->BlockHeight) && !has(v.endpoints, i)) ++count;
        }
        return count;
    };

    struct Decision {
        const NonceReports* reports;
        const Version* passed = nullptr;
        std::uint64_t holdAt = kNoHold;
        std::string outcome;
        std::vector<std::size_t> outvoted;
    };
    std::vector<Decision> decisions;
    std::uint64_t holdAt = kNoHold;
    for (const NonceReports& n : nonces) {
        Decision d{&n, nullptr, kNoHold, {}, {}};
        std::vector<const Version*> backed;
        for (const Version& v : n.versions) {
            if (v.endpoints.size() >= k) backed.push_back(&v);
        }
        if (backed.size() == 1) {
            d.passed = backed.front();
            for (std::size_t i = 0; i < answers.size(); ++i) {
                if (reaches(i, d.passed->event->BlockHeight) && !has(d.passed->endpoints, i)) {
                    d.outvoted.push_back(i);
                }
            }
            d.outcome = fmt::format("passed on for signing as {} endpoints report it",
                                    d.passed->endpoints.size());
        } else if (backed.size() > 1) {
            for (const Version* v : backed)
                d.holdAt = std::min(d.holdAt, v->event->BlockHeight);
            d.outcome = fmt::format(
                "not signed, held at pos={}: {} versions have {} or more endpoints behind each",
                d.holdAt, backed.size(), k);
        } else {
            for (const Version& v : n.versions) {
                if (without(v) < k) d.holdAt = std::min(d.holdAt, v.event->BlockHeight);
            }
            if (d.holdAt == kNoHold) {
                for (const Version& v : n.versions)
                    d.outvoted.insert(d.outvoted.end(), v.endpoints.begin(), v.endpoints.end());
                d.outcome = fmt::format(
                    "not signed, dropped: {} or more endpoints that reached it answered without it",
                    k);
            } else {
                j.undecided = true;
                d.outcome =
                    fmt::format("not signed, held at pos={} until {} endpoints agree", d.holdAt, k);
            }
        }
        holdAt = std::min(holdAt, d.holdAt);
        decisions.push_back(std::move(d));
    }

    for (const Decision& d : decisions) {
        const NonceReports& n = *d.reports;
        if (d.passed && d.passed->event->BlockHeight < holdAt) {
            j.accepted.push_back(*d.passed->event);
        }
        // Above a held deposit nothing is final yet: the next poll sees it again.
        if (n.lowest > holdAt) continue;
        bool silent = false;
        for (std::size_t i = 0; i < answers.size() && !silent; ++i) {
            silent = reaches(i, n.lowest) &&
                     std::none_of(n.versions.begin(), n.versions.end(),
                                  [i](const Version& v) { return has(v.endpoints, i); });
        }
        if (n.versions.size() == 1 && !silent) continue;
        std::string said;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            bool reported = false;
            for (const Version& v : n.versions) {
                if (!has(v.endpoints, i)) continue;
                said += fmt::format("{}{} {}", said.empty() ? "" : ", ", endpoints_[i].Label,
                                    describe(*v.event));
                reported = true;
            }
            if (!reported && reaches(i, n.lowest)) {
                said +=
                    fmt::format("{}{} no deposit", said.empty() ? "" : ", ", endpoints_[i].Label);
            }
        }
        j.lines.push_back(fmt::format("watcher: source disagreement nonce={}: {}; {}",
                                      n.versions.front().event->Nonce, said, d.outcome));
        j.outvoted.insert(j.outvoted.end(), d.outvoted.begin(), d.outvoted.end());
    }
    std::stable_sort(
        j.accepted.begin(), j.accepted.end(),
        [](const DepositEvent& a, const DepositEvent& b) { return a.BlockHeight < b.BlockHeight; });
    if (holdAt != kNoHold) {
        j.newPos = holdAt - 1 + depth;
        j.held = true;
    }
    return j;
}

void QuorumPlugin::noteHeads(const std::vector<std::optional<std::uint64_t>>& heads,
                             std::uint64_t head) const {
    const std::uint64_t depth = options_.ConfirmationDepth;
    bool started = false;
    {
        std::lock_guard lock(mu_);
        for (std::size_t i = 0; i < heads.size(); ++i) {
            if (!heads[i]) continue;
            const bool ahead = *heads[i] > head && *heads[i] - head > depth;
            if (ahead && !ahead_[i]) started = true;
            ahead_[i] = ahead;
        }
    }
    if (!started) return;
    std::string said;
    for (std::size_t i = 0; i < heads.size(); ++i) {
        if (!heads[i]) continue;
        said +=
            fmt::format("{}{} pos={}", said.empty() ? "" : ", ", endpoints_[i].Label, *heads[i]);
    }
    report(fmt::format(
        "watcher: source disagreement head: {}; the quorum head is pos={}, the highest that {} "
        "endpoints reach",
        said, head, options_.Quorum));
}

// An endpoint that did not answer a call of a poll: counted as failed (so that it is asked
// last), with a line when that is news. Its failure for the poll's error, when it fails.
net::EndpointFailure QuorumPlugin::noteSilent(std::size_t i, bool called) const {
    if (called && pollHealth_.Failed(i)) {
        base::Logf("watcher: source endpoint {} did not answer within {}, the others stand in",
                   endpoints_[i].Label, base::FormatDuration(options_.PollTimeLimit));
    }
    return {endpoints_[i].Label, base::Error(called ? "no answer within the poll's time limit"
                                                    : "still answering an earlier poll")};
}

// The highest position a poll reads: the K-th highest head answered. With K = 1 the endpoints
// only stand in for one another, so the healthiest that answered sets it alone: another's head,
// however high, neither confirms what that one read nor sends the poll to read the others.
std::uint64_t QuorumPlugin::boundOf(const std::vector<std::optional<std::uint64_t>>& heads,
                                    const std::vector<std::size_t>& order) const {
    if (options_.Quorum == 1) {
        for (std::size_t i : order) {
            if (heads[i]) return *heads[i];
        }
    }
    std::vector<std::uint64_t> sorted;
    for (const auto& h : heads) {
        if (h) sorted.push_back(*h);
    }
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    return sorted[options_.Quorum - 1];
}

base::Result<PollResult> QuorumPlugin::PollDeposits(const base::Context& ctx,
                                                    std::uint64_t fromPos) const {
    const std::size_t m = endpoints_.size();
    const std::size_t k = options_.Quorum;
    const auto deadline = Clock::now() + options_.PollTimeLimit;
    const std::vector<std::size_t> order = pollHealth_.Order();
    std::vector<net::EndpointFailure> failures;
    auto tooFew = [&](std::size_t answered) {
        return base::Fail(net::JoinFailures(
            fmt::format("source quorum: {} of {} endpoints answered, {} needed", answered, m, k),
            std::move(failures)));
    };

    // Every endpoint's head at once; the K-th highest bounds every read.
    std::vector<std::optional<std::uint64_t>> heads(m);
    std::size_t answered = 0;
    {
        auto got = calls_.Ask<std::uint64_t>(ctx, order, k, deadline, [&](std::size_t i) {
            return [plugin = endpoints_[i].Plugin, fromPos](const base::Context& c) {
                return plugin->QueryHead(c, fromPos);
            };
        });
        for (std::size_t i : order) {
            if (!got[i].Got) {
                failures.push_back(noteSilent(i, got[i].Called));
            } else if (*got[i].Got) {
                // A head alone does not clear a failure: the order of the reads stays as the
                // reads left it.
                heads[i] = **got[i].Got;
                ++answered;
            } else {
                if (pollHealth_.Failed(i)) {
                    base::Logf("watcher: source endpoint {} failed, the others stand in: {}",
                               endpoints_[i].Label, got[i].Got->error());
                }
                failures.push_back({endpoints_[i].Label, std::move(got[i].Got->error())});
            }
        }
    }
    if (answered < k) return tooFew(answered);
    const std::uint64_t head = boundOf(heads, order);

    // Then the reads, healthiest first, K at once and more while the answers call for them.
    std::vector<std::size_t> readable;
    for (std::size_t i : order) {
        if (heads[i]) readable.push_back(i);
    }
    std::vector<std::optional<PollResult>> answers(m);
    std::size_t tried = 0;
    answered = 0;
    auto read = [&](std::size_t count) {
        std::span<const std::size_t> batch(readable.data() + tried, count);
        tried += count;
        std::vector<std::size_t> asked;
        for (std::size_t i : batch) {
            // Below the position there is nothing to read.
            if (std::min(*heads[i], head) <= fromPos) {
                answers[i] = PollResult{{}, fromPos, heads[i]};
                ++answered;
            } else {
                asked.push_back(i);
            }
        }
        if (asked.empty()) return;
        auto got = calls_.Ask<PollResult>(
            ctx, asked, k > answered ? k - answered : 0, deadline, [&](std::size_t i) {
                return [plugin = endpoints_[i].Plugin, fromPos,
                        through = std::min(*heads[i], head)](const base::Context& c) {
                    return plugin->PollDepositsThrough(c, fromPos, through);
                };
            });
        for (std::size_t i : asked) {
            if (!got[i].Got) {
                failures.push_back(noteSilent(i, got[i].Called));
            } else if (*got[i].Got) {
                answers[i] = std::move(**got[i].Got);
                answers[i]->Head = heads[i];
                ++answered;
                if (pollHealth_.Succeeded(i, got[i].Took)) {
                    base::Logf("watcher: source endpoint {} answers again", endpoints_[i].Label);
                }
            } else {
                if (pollHealth_.Failed(i)) {
                    base::Logf("watcher: source endpoint {} failed, the others stand in: {}",
                               endpoints_[i].Label, got[i].Got->error());
                }
                failures.push_back({endpoints_[i].Label, std::move(got[i].Got->error())});
            }
        }
    };
    for (;;) {
        if (answered < k) {
            if (tried == readable.size()) return tooFew(answered);
            read(std::min(k - answered, readable.size() - tried));
            continue;
        }
        Judgement j = judge(answers, order, fromPos, head);
        if ((j.undecided || j.lagging) && tried < readable.size()) {
            read(readable.size() - tried);
            continue;
        }
        noteHeads(heads, j.head);
        for (std::size_t i : j.outvoted)
            pollHealth_.Failed(i);
        for (const std::string& line : j.lines)
            report(line);
        return PollResult{std::move(j.accepted), j.newPos, j.held ? j.newPos : j.head};
    }
}

base::Result<base::BigInt> QuorumPlugin::QueryBacking(const base::Context& ctx) const {
    const std::size_t m = endpoints_.size();
    const std::size_t k = options_.Quorum;
    const std::vector<std::size_t> order = backingHealth_.Order();
    std::vector<std::optional<base::Result<base::BigInt>>> got(m);
    std::size_t tried = 0;
    for (;;) {
        // The total with the most endpoints behind it, and how many.
        std::size_t best = 0;
        const base::BigInt* value = nullptr;
        for (std::size_t i = 0; i < m; ++i) {
            if (!got[i] || !*got[i]) continue;
            std::size_t same = 0;
            for (std::size_t o = 0; o < m; ++o) {
                if (got[o] && *got[o] && **got[o] == **got[i]) ++same;
            }
            if (same > best) {
                best = same;
                value = &**got[i];
            }
        }
        if (best >= k) return *value;
        if (tried == m) break;
        // Only as many more as could still make up the quorum.
        const std::size_t count = std::min(k - best, m - tried);
        std::span<const std::size_t> batch(order.data() + tried, count);
        net::AskAtOnce(batch, [&](std::size_t i) {
            const auto start = Clock::now();
            got[i] = endpoints_[i].Plugin->QueryBacking(ctx);
            if (*got[i]) {
                backingHealth_.Succeeded(i, Clock::now() - start);
            } else {
                backingHealth_.Failed(i);
            }
        });
        tried += count;
    }
    std::vector<net::EndpointFailure> failures;
    std::string totals;
    for (std::size_t i : order) {
        if (!got[i]) continue;
        if (*got[i]) {
            totals += fmt::format("{}{} said {}", totals.empty() ? "" : ", ", endpoints_[i].Label,
                                  (*got[i])->str());
        } else {
            failures.push_back({endpoints_[i].Label, std::move(got[i]->error())});
        }
    }
    std::string prefix =
        fmt::format("source quorum: no backing total that {} endpoints agree on", k);
    if (!totals.empty()) prefix += ": " + totals;
    if (failures.empty()) return base::Fail(base::Error(std::move(prefix)));
    if (!totals.empty()) prefix += "; failed";
    return base::Fail(net::JoinFailures(prefix, std::move(failures)));
}

}  // namespace plugins
