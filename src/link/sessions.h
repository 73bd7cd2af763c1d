#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "crypto/threshold/cmp/transport.h"
#include "link/link.h"

// The queues of the sessions one node takes part in (signing's, or the key ceremony's one),
// filled from the link's frames. A frame may arrive before this node opens its session (a peer
// started first): it waits, with the others of its session, for a bounded time and up to
// bounded counts, then is dropped. Each open session has a deadline; a receive never waits past
// it, whatever context it is given, so a silent peer ends a scheme call at the session's
// deadline.
namespace links {

// "cosign: no message from the party in time"
extern const base::Error ErrRoundTimeout;
// "cosign: stopped"
extern const base::Error ErrStopped;

class Sessions {
public:
    using Clock = std::chrono::steady_clock;

    // Frames of a session nobody opened are kept for retention; at most kMaxWaiting such
    // sessions and kMaxQueued messages per sender and session.
    static constexpr std::size_t kMaxWaiting = 256;
    static constexpr std::size_t kMaxQueued = 8;

    explicit Sessions(Clock::duration retention) : retention_(retention) {}

    // A protocol message from party from: queued for its session.
    void Deliver(int from, const base::Bytes& session, base::Bytes body);
    // Party from left the session: receives from it fail once its queue is read.
    void PeerLeft(int from, const base::Bytes& session);
    // Party from holds the session's result: receives from it are not affected.
    void PeerDone(int from, const base::Bytes& session);
    // Hands on a frame of the link: a protocol frame as Deliver, a session control as PeerLeft
    // or PeerDone. Returns false, taking nothing, for any other frame, which the caller reads.
    bool Take(Frame& f);

    // Opens session id (claiming what arrived for it already) until deadline; each receive in
    // it waits at most perCall.
    void Open(const base::Bytes& id, Clock::time_point deadline, Clock::duration perCall);
    // Forgets the session; later frames for it wait as for any unopened session.
    void Close(const base::Bytes& id);

    // The next message of party from in the open session id. Fails with ErrRoundTimeout at
    // the call's or the session's deadline (from is then remembered as late), with
    // cmp::ErrSessionAbandoned once from left, with ErrStopped after Stop, with base::ErrCanceled
    // when ctx is cancelled.
    [[nodiscard]] base::Result<base::Bytes> Receive(const base::Context& ctx,
                                                    const base::Bytes& id,
                                                    int from);
    // A party named by an abort in session id.
    void Blame(const base::Bytes& id, int party);
    // The parties blamed or late in session id.
    std::set<int> Faulty(const base::Bytes& id);
    bool Left(const base::Bytes& id, int party);
    // Waits until each of parties said it is done in the open session id, until until, or
    // until ctx is cancelled; tells whether they all did.
    bool WaitDone(const base::Context& ctx,
                  const base::Bytes& id,
                  const std::vector<int>& parties,
                  Clock::time_point until);

    // Wakes every receive, which then fails; nothing opens afterwards.
    void Stop();

private:
    struct State {
        bool open = false;
        Clock::time_point deadline{};  // open: the receive limit; else when it is dropped
        Clock::duration perCall{};
        std::map<int, std::deque<base::Bytes>> queues;
        std::set<int> left, done, faulty;
    };
    // Drops unopened sessions past their time; under mu_.
    void sweep(Clock::time_point now);
    // Session id's state, kept waiting if nobody opened it; nullptr when too many wait. Under
    // mu_.
    State* find(const base::Bytes& id);

    const Clock::duration retention_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, State> sessions_;  // keyed by the id's bytes
    std::size_t waiting_ = 0;                // unopened sessions in sessions_
    bool stopped_ = false;
};

}  // namespace links
