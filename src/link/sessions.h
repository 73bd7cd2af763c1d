#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
// started first): it waits, with the others of its session, for a bounded time, then is dropped.
// What each sender can make the node hold has a quota of that sender's own (kMaxWaitingSessions,
// kMaxWaitingBytes, kMaxQueued, kMaxHeldBytes): a frame over it is dropped and counted, nobody is
// blamed, and no other sender's frames are refused for it. Each open session has a deadline; a
// receive never waits past it, whatever context it is given, so a silent peer ends a scheme call
// at the session's deadline.
namespace links {

// "cosign: no message from the party in time"
extern const base::Error ErrRoundTimeout;
// "cosign: stopped"
extern const base::Error ErrStopped;

class Sessions {
public:
    using Clock = std::chrono::steady_clock;

    // Frames of a session nobody opened are kept for retention. Per sender: frames in at most
    // kMaxWaitingSessions unopened sessions, kMaxWaitingBytes in them; kMaxQueued frames per
    // session; kMaxHeldBytes over every session, open or not, so that it cannot queue more in
    // open ones than its rounds need. An honest peer has a few sessions starting with this node at
    // once and sends each round's message (well under 1 MiB) once; one hostile peer at its quota
    // makes the node hold at most kMaxHeldBytes plus the frame overhead counted in it, whatever
    // frames (up to kMaxFrameBody) it sends.
    static constexpr std::size_t kMaxWaitingSessions = 32;
    static constexpr std::size_t kMaxWaitingBytes = 16u << 20;
    static constexpr std::size_t kMaxQueued = 8;
    static constexpr std::size_t kMaxHeldBytes = 24u << 20;
    // What a queued frame counts for beside its body: its buffer's and its queue entry's own.
    static constexpr std::size_t kFrameOverhead = 128;

    // What one sender makes this node hold now, and the frames of it dropped so far.
    struct Held {
        std::size_t WaitingSessions = 0;  // unopened sessions it sent a frame for
        std::size_t WaitingBytes = 0;     // counted bytes of its frames in them
        std::size_t Frames = 0;           // its frames queued anywhere
        std::size_t Bytes = 0;            // their counted bytes
        std::uint64_t Dropped = 0;
    };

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
    // Opens session id as Open does unless it is open already: false then, leaving it as it is.
    [[nodiscard]] bool OpenNew(const base::Bytes& id,
                               Clock::time_point deadline,
                               Clock::duration perCall);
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

    // Waits until a message of party from is queued in the open session id (true), or until
    // until, from's Leave, Stop or ctx's cancellation (false). Takes nothing from the queue.
    bool Await(const base::Context& ctx, const base::Bytes& id, int from, Clock::time_point until);

    Held HeldBy(int from);

    // Wakes every receive, which then fails; nothing opens afterwards.
    void Stop();

private:
    struct Queue {
        std::deque<base::Bytes> frames;
        std::size_t bytes = 0;  // counted, with kFrameOverhead each
    };
    struct State {
        bool open = false;
        Clock::time_point deadline{};  // open: the receive limit; else when it is dropped
        Clock::duration perCall{};
        std::map<int, Queue> queues;
        std::set<int> left, done, faulty;
        std::set<int> holders;  // unopened: the senders it counts against
    };
    struct Sender {
        Held held;
        Clock::time_point lastLogged{};
    };
    // The rest is under mu_.
    void open(const base::Bytes& id, Clock::time_point deadline, Clock::duration perCall);
    // Drops unopened sessions past their time.
    void sweep(Clock::time_point now);
    // Session id's state for a frame of from, kept waiting if nobody opened it; nullptr when
    // from is at its quota of unopened sessions.
    State* find(const base::Bytes& id, int from);
    // Gives back what the session holds of each sender; before it is erased.
    void release(State& s);
    // Counts a frame of from refused for its quota.
    void drop(int from);

    std::map<int, Sender> senders_;

    const Clock::duration retention_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, State> sessions_;  // keyed by the id's bytes
    bool stopped_ = false;
};

}  // namespace links
