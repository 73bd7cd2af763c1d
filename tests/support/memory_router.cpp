#include "support/memory_router.h"

#include <openssl/evp.h>

#include <chrono>
#include <string>

namespace support {

using threshold::cmp::ErrSessionAbandoned;

namespace {

std::string key(const threshold::cmp::Session& s) {
    return std::string(s.ID.begin(), s.ID.end());
}

// Party index's Ed25519 key from a fixed seed: recorded sessions replay with the same keys, and
// Ed25519 signs without randomness.
links::TLSKeyPair fixedKey(int index) {
    // PKCS#8 of an Ed25519 key: this prefix, then the 32-byte seed.
    base::Bytes der = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                       0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
    der.resize(der.size() + 32, static_cast<std::uint8_t>(index + 1));
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(),
                                  static_cast<int>(der.size()));
    b64.resize(static_cast<std::size_t>(n));
    const std::string pem = "-----BEGIN PRIVATE KEY-----\n" + b64 + "\n-----END PRIVATE KEY-----\n";
    links::TLSKeyPair pair;
    pair.PrivatePEM = base::SecretBytes::CopyOf(base::AsBytes(pem));
    pair.PublicDER = links::TLSPublicKey(pair.PrivatePEM).value();  // a fixed, valid key
    return pair;
}

class MemoryEndpoint final : public threshold::cmp::Transport {
public:
    MemoryEndpoint(std::shared_ptr<MemoryRouter> router, int index)
        : router_(std::move(router)), index_(index) {}
    int Self() const override { return index_; }
    base::Result<threshold::cmp::Session> Open(const base::Context&) override {
        return router_->Open(index_);
    }
    base::Result<void> Send(const base::Context&,
                            const threshold::cmp::Session& s,
                            int to,
                            base::Bytes msg) override {
        router_->Send(s, index_, to, std::move(msg));
        return {};
    }
    base::Result<base::Bytes> Receive(const base::Context& ctx,
                                      const threshold::cmp::Session& s,
                                      int from) override {
        return router_->Receive(ctx, s, from, index_);
    }
    void Abandon(const threshold::cmp::Session& s) override { router_->Abandon(s, index_); }
    base::Result<base::Bytes> Sign(base::ByteView msg) override {
        return links::SignWithTLSKey(router_->Key(index_).PrivatePEM, msg);
    }
    bool Verify(int party, base::ByteView msg, base::ByteView sig) const override {
        return links::VerifyTLSSignature(router_->Key(party).PublicDER, msg, sig);
    }

private:
    std::shared_ptr<MemoryRouter> router_;
    int index_;
};

}  // namespace

void MemoryRouter::SetSigners(std::vector<int> signers) {
    std::lock_guard lock(mu_);
    signers_ = std::move(signers);
}

std::shared_ptr<MemoryRouter::Transport> MemoryRouter::Endpoint(int index) {
    return std::make_shared<MemoryEndpoint>(shared_from_this(), index);
}

MemoryRouter::Session MemoryRouter::Open(int index) {
    std::lock_guard lock(mu_);
    const std::uint64_t k = opened_[index]++;
    auto it = sets_.find(k);
    if (it == sets_.end()) it = sets_.emplace(k, signers_).first;
    const std::string id = "memory/" + std::to_string(k);
    return Session{base::Bytes(id.begin(), id.end()), it->second};
}

void MemoryRouter::Send(const Session& s, int from, int to, base::Bytes msg) {
    {
        std::lock_guard lock(mu_);
        queues_[{key(s), from, to}].push_back(std::move(msg));
    }
    cv_.notify_all();
}

base::Result<base::Bytes> MemoryRouter::Receive(const base::Context& ctx,
                                                const Session& s,
                                                int from,
                                                int to) {
    std::unique_lock lock(mu_);
    for (;;) {
        auto it = queues_.find({key(s), from, to});
        if (it != queues_.end()) {
            base::Bytes msg = std::move(it->second.front());
            it->second.pop_front();
            if (it->second.empty()) queues_.erase(it);
            return msg;
        }
        if (abandoned_.contains({key(s), from})) return base::Fail(ErrSessionAbandoned);
        if (ctx.Canceled()) return base::Fail(base::ErrCanceled);
        cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
}

const links::TLSKeyPair& MemoryRouter::Key(int index) {
    std::lock_guard lock(mu_);
    auto it = keys_.find(index);
    if (it == keys_.end()) it = keys_.emplace(index, fixedKey(index)).first;
    return it->second;
}

void MemoryRouter::Abandon(const Session& s, int party) {
    {
        std::lock_guard lock(mu_);
        abandoned_.insert({key(s), party});
    }
    cv_.notify_all();
}

}  // namespace support
