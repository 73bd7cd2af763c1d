#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/bytes.h"
#include "crypto/keccak.h"

// Reproducible runs of the protocol: every random value it draws comes from OpenSSL (bn.cpp's
// range draws, curve.cpp's scalars, both through RAND_bytes_ex or RAND_priv_bytes_ex). Once
// InstallSeededRandom has run, a thread inside a SeededRandom draws the stream Keccak-256(seed ‖
// u64 counter), counter 0, 1, …, a fresh block per draw; every other thread draws from
// OpenSSL's own generators as before.
namespace cmptest {

namespace seeded_detail {

struct Stream {
    base::Hash32 Seed;
    std::uint64_t Counter = 0;
};

inline thread_local Stream* current = nullptr;

inline int real(EVP_RAND_CTX* drbg, unsigned char* out, int num) {
    // The generators' own limit per request is 64 KiB.
    constexpr int kChunk = 4096;
    for (int done = 0; done < num; done += kChunk) {
        const int n = std::min(kChunk, num - done);
        if (EVP_RAND_generate(drbg, out + done, static_cast<std::size_t>(n), 0, 0, nullptr, 0) !=
            1) {
            return 0;
        }
    }
    return 1;
}

inline int draw(unsigned char* out, int num, EVP_RAND_CTX* drbg) {
    if (num < 0) return 0;
    Stream* s = current;
    if (!s) return real(drbg, out, num);
    for (int done = 0; done < num; done += 32) {
        std::uint8_t counter[8];
        for (int k = 0; k < 8; ++k)
            counter[k] = static_cast<std::uint8_t>(s->Counter >> (56 - 8 * k));
        ++s->Counter;
        const base::Hash32 block = crypto::Keccak256({base::ByteView(s->Seed), counter});
        std::memcpy(out + done, block.data(), std::min<std::size_t>(32, num - done));
    }
    return 1;
}

inline int publicBytes(unsigned char* out, int num) {
    return draw(out, num, RAND_get0_public(nullptr));
}
inline int privateBytes(unsigned char* out, int num) {
    return draw(out, num, RAND_get0_private(nullptr));
}
inline int seed(const void*, int) {
    return 1;
}
inline int add(const void*, int, double) {
    return 1;
}
inline int status() {
    return 1;
}

}  // namespace seeded_detail

// Routes OpenSSL's randomness of the default context through the per-thread streams; once per
// process, and for the rest of it.
inline void InstallSeededRandom() {
    static std::once_flag once;
    std::call_once(once, [] {
        static const RAND_METHOD kMethod = {
            seeded_detail::seed, seeded_detail::publicBytes,  nullptr,
            seeded_detail::add,  seeded_detail::privateBytes, seeded_detail::status};
        // The generators exist before the method is swapped, so that the fallback reaches them
        // without going through the method.
        if (!RAND_get0_public(nullptr) || !RAND_get0_private(nullptr)) std::abort();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        // Deprecated, yet still honoured by RAND_bytes_ex and RAND_priv_bytes_ex for the
        // default context, the one bn.cpp draws from.
        if (RAND_set_rand_method(&kMethod) != 1) std::abort();
#pragma GCC diagnostic pop
    });
}

// This thread draws the stream of seed while the value lives; streams nest.
class SeededRandom {
public:
    explicit SeededRandom(const base::Hash32& seed) : stream_{seed, 0} {
        InstallSeededRandom();
        outer_ = seeded_detail::current;
        seeded_detail::current = &stream_;
    }
    ~SeededRandom() { seeded_detail::current = outer_; }
    SeededRandom(const SeededRandom&) = delete;
    SeededRandom& operator=(const SeededRandom&) = delete;

private:
    seeded_detail::Stream stream_;
    seeded_detail::Stream* outer_ = nullptr;
};

}  // namespace cmptest
