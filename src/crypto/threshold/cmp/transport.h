#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

// How the parties of one signing session reach each other. Messages are opaque bytes: the
// protocol authenticates nothing through the transport and checks every value it receives
// itself.
namespace threshold::cmp {

// "cmp: transport: session abandoned by a party"
extern const base::Error ErrSessionAbandoned;

// One signing session: its id, unique among the sessions of a key, and the indices of the
// parties that sign in it, ascending.
struct Session {
    base::Bytes ID;
    std::vector<int> Signers;
};

// One party's end. Safe for the concurrent use of one party's sessions.
class Transport {
public:
    virtual ~Transport() = default;
    // This party's index.
    virtual int Self() const = 0;
    // The next session this party signs in, as agreed with the other parties.
    [[nodiscard]] virtual base::Result<Session> Open(const base::Context& ctx) = 0;
    [[nodiscard]] virtual base::Result<void> Send(const base::Context& ctx,
                                                  const Session& s,
                                                  int to,
                                                  base::Bytes msg) = 0;
    // The next message from party from in the session, in order; waits for it. Fails with
    // ErrSessionAbandoned once party from has left the session and nothing more is queued, and
    // with base::ErrCanceled when ctx is cancelled.
    [[nodiscard]] virtual base::Result<base::Bytes> Receive(const base::Context& ctx,
                                                            const Session& s,
                                                            int from) = 0;
    // Tells the session's other parties that this party leaves it (after an abort): their
    // receives from it fail once its queued messages are read.
    virtual void Abandon(const Session& s) = 0;
    // Told the party whose message made this party abort session s; nothing by default.
    virtual void Blame(const Session& /*s*/, int /*party*/) {}
};

// Queues between the parties of one process. Sessions are numbered: the k-th Open of every
// party gives session k, signed by the signer set in force when session k was first opened.
class MemoryRouter : public std::enable_shared_from_this<MemoryRouter> {
public:
    explicit MemoryRouter(std::vector<int> signers) : signers_(std::move(signers)) {}
    // The signer set of the sessions opened first from now on.
    void SetSigners(std::vector<int> signers);
    // Party index's end of the router.
    std::shared_ptr<Transport> Endpoint(int index);

    // The internals of the endpoints.
    Session Open(int index);
    void Send(const Session& s, int from, int to, base::Bytes msg);
    base::Result<base::Bytes> Receive(const base::Context& ctx, const Session& s, int from, int to);
    void Abandon(const Session& s, int party);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<int> signers_;
    std::map<int, std::uint64_t> opened_;             // sessions opened per party
    std::map<std::uint64_t, std::vector<int>> sets_;  // signer set per session number
    // keyed by session id as text, which g++ compares without a false overread warning
    std::map<std::tuple<std::string, int, int>, std::deque<base::Bytes>> queues_;
    std::set<std::pair<std::string, int>> abandoned_;  // (session, party) that left
};

}  // namespace threshold::cmp
