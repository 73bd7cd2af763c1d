/*
 * Carries frames between parties in one process. Send checks and copies a frame into the
 * receiver's queue, and the receiver's own thread pops it and runs the handler. Endpoints hold no
 * state but their index and a share of the network, to which they forward each call. One mutex
 * guards all queues, handlers and flags, so a network must be held by a shared_ptr before Endpoint
 * is called.
 */
#include "support/memory_link.h"

namespace support {
namespace {

class MemoryLink final : public links::Link {
public:
    MemoryLink(std::shared_ptr<MemoryNetwork> net, int self, int parties)
        : net_(std::move(net)), self_(self), parties_(parties) {}
    int Self() const override { return self_; }
    int Parties() const override { return parties_; }
    base::Result<void> Send(int to,
                            links::FrameKind kind,
                            base::ByteView session,
                            base::ByteView body) override {
        return net_->Send(self_, to, kind, session, body);
    }
    std::vector<int> Reachable() const override { return net_->Reachable(self_); }
    base::Result<base::Bytes> SignWithKey(base::ByteView msg) const override {
        return links::SignWithTLSKey(net_->Key(self_).PrivatePEM, msg);
    }
    bool VerifyFrom(int party, base::ByteView msg, base::ByteView sig) const override {
        // Answers false for an index out of range, where Key would throw.
        if (party < 0 || party >= parties_) return false;
        return links::VerifyTLSSignature(net_->Key(party).PublicDER, msg, sig);
    }
    void OnFrame(std::function<void(links::Frame)> handler) override {
        net_->OnFrame(self_, std::move(handler));
    }

private:
    std::shared_ptr<MemoryNetwork> net_;
    int self_, parties_;
};

}  // namespace

MemoryNetwork::MemoryNetwork(int parties)
    : parties_(parties), nodes_(static_cast<std::size_t>(parties)) {
    for (int i = 0; i < parties; ++i)
        keys_.push_back(links::NewTLSKey().value());  // a test without keys cannot go on
    // Started last, because deliver uses nodes_ at once and handlers may need the keys.
    for (int i = 0; i < parties; ++i)
        threads_.emplace_back([this, i] { deliver(i); });
}

MemoryNetwork::~MemoryNetwork() {
    Close();
}

// Sets the flag under the mutex so no waiter misses it, then releases it before joining, as the
// threads need it to wake. The joinable check lets the destructor call this again. A handler
// already running is waited for.
void MemoryNetwork::Close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

std::shared_ptr<links::Link> MemoryNetwork::Endpoint(int index) {
    return std::make_shared<MemoryLink>(shared_from_this(), index, parties_);
}

void MemoryNetwork::SetConnected(int index, bool connected) {
    // Send and Reachable read the flag; deliver does not, so frames already queued still arrive.
    std::lock_guard lock(mu_);
    nodes_.at(static_cast<std::size_t>(index)).connected = connected;
}

void MemoryNetwork::SetTamper(std::function<bool(int, links::Frame&)> tamper) {
    std::lock_guard lock(mu_);
    tamper_ = std::move(tamper);
}

base::Result<void> MemoryNetwork::Send(
    int from, int to, links::FrameKind kind, base::ByteView s, base::ByteView b) {
    if (b.size() > links::kMaxFrameBody) return base::Fail(links::ErrFrameTooLarge);
    std::lock_guard lock(mu_);
    // The range check on to comes first, as it guards the indexing below.
    if (to < 0 || to >= parties_ || to == from || closed_ ||
        !nodes_[static_cast<std::size_t>(from)].connected ||
        !nodes_[static_cast<std::size_t>(to)].connected) {
        return base::Fail(links::ErrPeerUnreachable);
    }
    links::Frame f{from, kind, base::Bytes(s.begin(), s.end()), base::Bytes(b.begin(), b.end())};
    // Runs with mu_ held, so tamper must not call back into this network's locking methods. A
    // dropped frame still reports success to the sender.
    if (tamper_ && !tamper_(to, f)) return {};
    nodes_[static_cast<std::size_t>(to)].queue.push_back(std::move(f));
    // All parties wait on one condition variable, so waking a single thread could pick the wrong
    // one.
    cv_.notify_all();
    return {};
}

std::vector<int> MemoryNetwork::Reachable(int from) {
    std::lock_guard lock(mu_);
    std::vector<int> out;
    if (!nodes_[static_cast<std::size_t>(from)].connected) return out;
    for (int i = 0; i < parties_; ++i) {
        if (i != from && nodes_[static_cast<std::size_t>(i)].connected) out.push_back(i);
    }
    return out;
}

void MemoryNetwork::OnFrame(int index, std::function<void(links::Frame)> handler) {
    std::lock_guard lock(mu_);
    nodes_.at(static_cast<std::size_t>(index)).handler = std::move(handler);
    // Frames may have queued before there was a handler; this wakes the thread for them.
    cv_.notify_all();
}

void MemoryNetwork::deliver(int index) {
    // The reference stays valid because nodes_ is never resized after construction.
    Node& n = nodes_[static_cast<std::size_t>(index)];
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return closed_ || (!n.queue.empty() && n.handler); });
        if (closed_) return;
        links::Frame f = std::move(n.queue.front());
        n.queue.pop_front();
        // Copied so that OnFrame can replace the handler while this one runs.
        auto handler = n.handler;
        // Unlocked so the handler can itself call Send, which takes mu_.
        lock.unlock();
        handler(std::move(f));
        lock.lock();
    }
}

}  // namespace support
