#pragma once

#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

// How the parties of one session reach each other: over the link between the nodes (the
// co-signers' sessions, the key ceremony's), or in memory between the parties of one process in
// tests. Messages are opaque bytes: the protocol signs each of its own with the sender's key
// (Sign, Verify: the link keys the share pins, so that a message can be shown to a third party
// as proof of what its sender said) and checks every value it receives itself.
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
    // This party's signature over msg with the key pinned for it. Errors are this party's own.
    [[nodiscard]] virtual base::Result<base::Bytes> Sign(base::ByteView msg) = 0;
    // Whether sig is party's signature over msg under the key pinned for that party.
    virtual bool Verify(int party, base::ByteView msg, base::ByteView sig) const = 0;
    // Told the party whose message made this party abort session s; nothing by default.
    virtual void Blame(const Session& /*s*/, int /*party*/) {}
};

}  // namespace threshold::cmp
