#include "crypto/keccak.h"

#include <cryptopp/keccak.h>

#include <new>

#include "base/log.h"

namespace crypto {
namespace {

using Sponge = CryptoPP::Keccak_256;

Sponge& sponge(std::byte* p) {
    return *std::launder(reinterpret_cast<Sponge*>(p));
}

const Sponge& sponge(const std::byte* p) {
    return *std::launder(reinterpret_cast<const Sponge*>(p));
}

}  // namespace

KeccakState::KeccakState() {
    static_assert(sizeof(Sponge) <= sizeof(sponge_), "KeccakState: the sponge needs more room");
    static_assert(alignof(Sponge) <= alignof(KeccakState), "KeccakState: the sponge's alignment");
    new (sponge_) Sponge();
}

KeccakState::KeccakState(const KeccakState& other) {
    new (sponge_) Sponge(sponge(other.sponge_));
}

KeccakState& KeccakState::operator=(const KeccakState& other) {
    if (this != &other) sponge(sponge_) = sponge(other.sponge_);
    return *this;
}

KeccakState::~KeccakState() {
    sponge(sponge_).~Sponge();
}

void KeccakState::Write(base::ByteView data) {
    sponge(sponge_).Update(data.data(), data.size());
}

void KeccakState::Read(std::span<std::uint8_t> out) {
    if (out.size() > Size()) base::Panic("keccak: read of more than 32 bytes");
    sponge(sponge_).TruncatedFinal(out.data(), out.size());
}

void KeccakState::Reset() {
    sponge(sponge_).Restart();
}

base::Bytes KeccakState::Sum(base::ByteView b) const {
    Sponge copy(sponge(sponge_));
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

HasherPool& SharedHasherPool() {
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
        if (state) SharedHasherPool().Put(std::move(state));
    }
};
thread_local ThreadSlot slot;

}  // namespace

base::Hash32 Keccak256(std::span<const base::ByteView> data) {
    std::unique_ptr<KeccakState> state = std::move(slot.state);
    if (!state) state = SharedHasherPool().Get();
    state->Reset();
    for (base::ByteView part : data)
        state->Write(part);
    base::Hash32 out;
    state->Read(out);
    slot.state = std::move(state);
    return out;
}

}  // namespace crypto
