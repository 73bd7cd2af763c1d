#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "crypto/bn/bn.h"
#include "crypto/threshold/cmp/dealer.h"
#include "crypto/threshold/cmp/messages.h"
#include "crypto/threshold/cmp/presign.h"
#include "crypto/threshold/cmp/share.h"
#include "crypto/threshold/cmp/transport.h"
#include "crypto/zk/curve.h"

// Key generation without a dealer: the n parties of one ceremony session make a t-of-n key
// together, so that no machine ever holds the whole secret. Each party ends with the same share
// and group-key byte forms the dealer writes.
//
//   before   party i draws f_i(z) = a_i0 + a_i1·z + … + a_i,t−1·z^(t−1), A_ik = a_ik·G, a
//            Schnorr nonce for a_i0, a fresh nonce ρ_i, and holds its Paillier key N_i (two safe
//            Blum primes) with ring-Pedersen parameters (s_i, t_i) over the same N_i
//   round 1  to all: V_i = H(session, i, A_i0 … A_i,t−1, Schnorr first message, ρ_i, N_i,
//            s_i, t_i) and the hash of the ceremony's configuration, as a part signed apart
//   round 2  to all: the values behind V_i, and the echo of every other V_j as received, with
//            its signature (two signed, different V_j name party j; a copy whose signature
//            fails names the party showing it)
//   key id   H(session, every party's round-2 values): all parties agree on it once the echoes
//            match, and no party can steer it, since every ρ_j was committed before any was seen
//   round 3  to each j, point to point: f_i(j + 1), the Schnorr proof of a_i0, Π^mod and Π^prm
//            for N_i, Π^fac for N_i against j's parameters, all bound to the key id
//            x_i = Σ_j f_j(i + 1), X_k = Σ_j Σ_m (k + 1)^m·A_jm, group key Y = Σ_j A_j0
//   round 4  to all: H(key id, Y, X_0 … X_n−1), once every check above passed; a party outputs
//            its share only when every peer confirmed the same, so a check that fails at one
//            party leaves no party with a share. Only a failure in this last round can end
//            with some parties holding theirs: a ceremony is done when every party reports
//            success
//
// The private shares travel in the clear over the transport: the transport must keep them
// confidential between the two parties (the network one is mutually authenticated TLS). Every
// value from a peer is checked before it is used; any failure aborts the ceremony for this
// party, which abandons the session, and names the party whose message failed.
namespace threshold::cmp {

// "cmp: keygen: threshold must be at least 2 and at most the number of parties"
extern const base::Error ErrKeygenThreshold;

// One safe Blum prime of paillier::kPrimeBits bits per call; injectable, since fresh ones take
// seconds to minutes each.
using PrimeSource = std::function<base::Result<bn::Secret>()>;

// Fresh primes from paillier::GenerateSafePrime.
PrimeSource GeneratedPrimes();

// A Paillier key over two primes of the source, and ring-Pedersen parameters over the same
// modulus.
[[nodiscard]] base::Result<AuxSecret> NewAuxSecretFrom(const PrimeSource& primes);

struct KeygenOptions {
    int Threshold = 0;
    int Parties = 0;
    // This party's auxiliary information; its Paillier and ring-Pedersen moduli must be one.
    AuxSecret Aux;
    // From the ceremony's configuration, one per party or none; written into every share and
    // bound into the session, so parties with different configurations stop in round 1.
    std::vector<std::string> Endpoints;
    std::vector<base::Bytes> TLSIdentities;  // DER SubjectPublicKeyInfo of each party
};

struct KeygenResult {
    base::SecretBytes Share;  // EncodeShare's form of this party's share
    base::Bytes GroupKey;     // 64 bytes X ‖ Y
};

// Runs the ceremony for this party (transport.Self()) in session s, whose parties must be all of
// 0 … n−1. ErrKeygenThreshold for t < 2, t > n or n > kMaxParties, before anything is sent; an
// Abort naming the party for a message that fails a check; an Abort with Party −1 for transport
// failures, a session abandoned by another party and bad options.
[[nodiscard]] Outcome<KeygenResult> Keygen(const base::Context& ctx,
                                           const KeygenOptions& opts,
                                           Transport& transport,
                                           const Session& s);

// The ceremony's messages and their byte forms are with signing's (messages.h).

}  // namespace threshold::cmp
