#include "crypto/keccak.h"

#include "base/log.h"

namespace crypto {

void KeccakState::Read(std::span<std::uint8_t> out) {
    if (out.size() > Size()) base::Panic("keccak: read of more than 32 bytes");
    h_.TruncatedFinal(out.data(), out.size());
}

base::Bytes KeccakState::Sum(base::ByteView b) const {
    CryptoPP::Keccak_256 copy(h_);
    base::Bytes out(b.begin(), b.end());
    out.resize(b.size() + Size());
    copy.Final(out.data() + b.size());
    return out;
}

std::unique_ptr<KeccakState> HasherPool::Get() {
    {
        std::lock_guard lock(mu_);
        if (!free_.empty()) {
            std::unique_ptr<KeccakState> state = std::move(free_.back());
            free_.pop_back();
            return state;
        }
    }
    return std::make_unique<KeccakState>();
}

void HasherPool::Put(std::unique_ptr<KeccakState> state) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(state));
}

HasherPool& hasherPool() {
    // Never destroyed: hashing may still run on a detached thread while the process exits.
    static HasherPool* const pool = new HasherPool();
    return *pool;
}

namespace {

// Each thread keeps the state it used last, so that a hash takes no lock after the thread's
// first one; the shared pool serves that first call and takes the state back when the
// thread ends.
struct ThreadSlot {
    std::unique_ptr<KeccakState> state;
    ~ThreadSlot() {
        if (state) hasherPool().Put(std::move(state));
    }
};
thread_local ThreadSlot slot;

}  // namespace

base::Hash32 Keccak256(std::span<const base::ByteView> data) {
    std::unique_ptr<KeccakState> state = std::move(slot.state);
    if (!state) state = hasherPool().Get();
    state->Reset();
    for (base::ByteView part : data)
        state->Write(part);
    base::Hash32 out;
    state->Read(out);
    slot.state = std::move(state);
    return out;
}

}  // namespace crypto
