#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/duration.h"
#include "cosign/control.h"
#include "cosign/link_names.h"
#include "cosign/node.h"
#include "cosign/pool.h"
#include "cosign/workers.h"

// The presignature driver. For every signer set PlanFor can give while the same parties are up
// (cosign/plan.h) and whose lowest member this node is, it keeps PoolSize presignatures in the
// pool, counting those under way: one presigning per set and pass, at most kMaxDrives at once
// over all sets and one at once with each member, each on a thread of its own at a lower CPU
// priority. It refills a set as soon as a part is taken. It also joins the presignings other
// drivers open with this node (their invitations), at most Workers::kMaxPeerJobs of one
// driver's at once; an invitation whose leader sends nothing within RoundTimeout ends then.
namespace cosign {

class PresignDriver {
public:
    struct Limits {
        std::size_t PoolSize = 2;
        base::Duration PresignTimeout{};
        // How long an invitation waits for its leader's first message.
        base::Duration RoundTimeout{};
    };
    // Every reference outlives the driver; stop is cancelled before Stop.
    PresignDriver(const Node& node,
                  Sessions& sessions,
                  PresignPool& pool,
                  threshold::cmp::Transport& transport,
                  Workers& workers,
                  const base::Context& stop,
                  Limits limits)
        : node_(node),
          sessions_(sessions),
          pool_(pool),
          transport_(transport),
          workers_(workers),
          stop_(stop),
          limits_(limits) {}

    // Starts the driver's thread; once.
    void Start();
    bool Started() const { return thread_.joinable(); }
    // Waits for the driver's thread and its presignings, once stop is cancelled.
    void Stop();
    // Wakes the driver: a part was taken, a presigning ended, or the node stops.
    void Changed();
    // Party from opened a presigning with this node: joined on a worker when its set holds
    // this node and from leads it, and session is its id; refused (Leave) when from holds
    // Workers::kMaxPeerJobs already or the pool holds a part under its id. A second invitation
    // to a session open here is dropped.
    void OnOpen(int from, const base::Bytes& session, const PresignOpen& o);

private:
    void loop();
    // Starts one presigning of the set on a thread of its own; under mu_. False when no
    // thread could be had.
    bool startDrive(const std::vector<int>& signers);
    void drive(const std::vector<int>& signers);
    // A joined invitation of leader's: run once its first message came within a round.
    void join(int leader,
              const std::vector<int>& signers,
              const base::Bytes& session,
              const base::Bytes& presigID);
    void run(const std::vector<int>& signers,
             const base::Bytes& session,
             const base::Bytes& presigID);
    // Whether each other member of signers is in fewer than kDrivesPerMember drives; under mu_.
    bool membersFree(const std::vector<int>& signers) const;

    const Node& node_;
    Sessions& sessions_;
    PresignPool& pool_;
    threshold::cmp::Transport& transport_;
    Workers& workers_;
    const base::Context& stop_;
    const Limits limits_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
    std::map<std::vector<int>, std::size_t> driving_;  // presignings under way, per set
    std::map<int, int> members_;                       // the same, per member
    int drives_ = 0;                                   // all of them
    std::uint64_t events_ = 0;
};

}  // namespace cosign
