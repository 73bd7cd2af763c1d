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

#include "crypto/threshold/cmp/transport.h"
#include "link/tls_identity.h"

// The protocol's transport between the parties of one process, for tests and benchmarks.
namespace support {

// Queues between the parties of one process. Sessions are numbered: the k-th Open of every
// party gives session k, signed by the signer set in force when session k was first opened.
class MemoryRouter : public std::enable_shared_from_this<MemoryRouter> {
public:
    using Session = threshold::cmp::Session;
    using Transport = threshold::cmp::Transport;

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
    // Party index's key, made on first use.
    const links::TLSKeyPair& Key(int index);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<int> signers_;
    std::map<int, std::uint64_t> opened_;             // sessions opened per party
    std::map<std::uint64_t, std::vector<int>> sets_;  // signer set per session number
    // keyed by session id as text, which g++ compares without a false overread warning
    std::map<std::tuple<std::string, int, int>, std::deque<base::Bytes>> queues_;
    std::set<std::pair<std::string, int>> abandoned_;  // (session, party) that left
    std::map<int, links::TLSKeyPair> keys_;            // never erased: references stay valid
};

}  // namespace support
