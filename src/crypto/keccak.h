#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace crypto {

// One legacy Keccak-256 sponge (rate 136 bytes, domain byte 0x01, 32 bytes of output): the
// hash of the destination chain, not SHA3-256. Not safe for concurrent use.
class KeccakState {
public:
    KeccakState();
    KeccakState(const KeccakState& other);
    KeccakState& operator=(const KeccakState& other);
    ~KeccakState();

    void Write(base::ByteView data);
    // Ends absorbing and writes the first out.size() (at most 32) bytes of the hash; the state
    // then starts over empty.
    void Read(std::span<std::uint8_t> out);
    void Reset();
    // b followed by the hash of what was written so far; the state is left as it was.
    base::Bytes Sum(base::ByteView b) const;
    static constexpr std::size_t Size() { return 32; }
    static constexpr std::size_t BlockSize() { return 136; }

private:
    // The sponge of the hashing library, built in place in keccak.cpp, so that no header of
    // that library reaches the modules that hash. keccak.cpp checks that it fits.
    alignas(16) std::byte sponge_[320];
};

// Reusable states, so that hashing builds no new sponge per call. Safe for concurrent use;
// a state taken is held exclusively until it is put back.
class HasherPool {
public:
    std::unique_ptr<KeccakState> Get();
    void Put(std::unique_ptr<KeccakState> state);

private:
    std::mutex mu_;
    std::vector<std::unique_ptr<KeccakState>> free_;
};

// The process-wide pool behind Keccak256.
HasherPool& SharedHasherPool();

// Keccak-256 of the concatenation of the parts, in order; no parts hash the empty string.
// Safe for concurrent use.
base::Hash32 Keccak256(std::span<const base::ByteView> data);
inline base::Hash32 Keccak256(std::initializer_list<base::ByteView> data) {
    return Keccak256(std::span<const base::ByteView>(data.begin(), data.size()));
}

}  // namespace crypto
