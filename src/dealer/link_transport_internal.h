#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "crypto/threshold/cmp/transport.h"
#include "link/link.h"

// The ceremony's transport over a links::Link: one session, every party in it. The Link
// authenticates each frame's sender and, over the network, keeps the frames confidential
// (mutually authenticated TLS), which the private shares need. Private to plyth-dealer; the
// service's own adapter lives with the co-signing sessions.
namespace dealer::detail {

class LinkTransport final : public threshold::cmp::Transport {
public:
    // Installs its inbox as link's frame handler; link must outlive it, and frames the link
    // still hands on after it has gone land in the inbox that the handler shares. Sends and
    // receives give up at deadline.
    LinkTransport(links::Link& link,
                  base::Bytes sessionID,
                  std::chrono::steady_clock::time_point deadline);

    int Self() const override { return link_.Self(); }
    [[nodiscard]] base::Result<threshold::cmp::Session> Open(const base::Context& ctx) override;
    // Waits for the peer's connection to come up (until the deadline) and queues msg.
    [[nodiscard]] base::Result<void> Send(const base::Context& ctx,
                                          const threshold::cmp::Session& s,
                                          int to,
                                          base::Bytes msg) override;
    [[nodiscard]] base::Result<base::Bytes> Receive(const base::Context& ctx,
                                                    const threshold::cmp::Session& s,
                                                    int from) override;
    // Tells every peer, then waits a moment so that the notices leave before the link stops.
    void Abandon(const threshold::cmp::Session& s) override;

    // Tells every peer this party holds its result, then waits until each peer said the same
    // or until wait has passed: a party that stopped at once could take its last frames down
    // with its connections.
    void Linger(const base::Context& ctx, std::chrono::milliseconds wait);

private:
    // What the link's thread writes: shared with the handler, so that it outlives this.
    struct Inbox {
        base::Bytes session;
        std::mutex mu;
        std::condition_variable cv;
        std::map<int, std::deque<base::Bytes>> queues;  // by sender, of this session only
        std::set<int> abandoned, done;
        void Take(links::Frame f);
    };

    // Sends a control frame to every peer, best effort.
    void notifyAll(std::string_view what);
    bool waitSlice(const base::Context& ctx, std::unique_lock<std::mutex>& lock);

    links::Link& link_;
    base::Bytes session_;
    std::chrono::steady_clock::time_point deadline_;
    std::shared_ptr<Inbox> in_;
};

}  // namespace dealer::detail
