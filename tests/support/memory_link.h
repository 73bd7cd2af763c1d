#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "link/link.h"
#include "link/tls_identity.h"

// Links between the parties of one process, for tests: each party's frames are handed to its
// handler on a thread of its own, in order per sender. A party can be cut off (unreachable to
// every other, its frames dropped both ways) and a tamper function can change frames on their
// way. Each party holds a fresh link key, which signs its protocol messages.
namespace support {

class MemoryNetwork : public std::enable_shared_from_this<MemoryNetwork> {
public:
    explicit MemoryNetwork(int parties);
    ~MemoryNetwork();
    MemoryNetwork(const MemoryNetwork&) = delete;
    MemoryNetwork& operator=(const MemoryNetwork&) = delete;

    // Party index's end.
    std::shared_ptr<links::Link> Endpoint(int index);
    void SetConnected(int index, bool connected);
    // Called for each frame from one party to another before it is queued; returning false
    // drops it.
    void SetTamper(std::function<bool(int to, links::Frame& f)> tamper);
    // Ends the delivery threads; frames still queued are dropped.
    void Close();

    // The internals of the endpoints.
    base::Result<void> Send(
        int from, int to, links::FrameKind kind, base::ByteView s, base::ByteView b);
    std::vector<int> Reachable(int from);
    void OnFrame(int index, std::function<void(links::Frame)> handler);
    // Party index's link key.
    const links::TLSKeyPair& Key(int index) const {
        return keys_.at(static_cast<std::size_t>(index));
    }

private:
    struct Node {
        std::function<void(links::Frame)> handler;
        std::deque<links::Frame> queue;
        bool connected = true;
    };
    void deliver(int index);

    const int parties_;
    std::vector<links::TLSKeyPair> keys_;  // set in the constructor, read-only after
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Node> nodes_;
    std::function<bool(int, links::Frame&)> tamper_;
    std::vector<std::thread> threads_;
    bool closed_ = false;
};

}  // namespace support
