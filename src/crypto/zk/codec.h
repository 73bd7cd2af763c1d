#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/bn/bn.h"
#include "crypto/zk/curve.h"

// Byte encodings of the proofs and the errors of their provers and verifiers.
//
// An encoding is 02 (version) ‖ kind (one byte per kind of proof) ‖ fields in a fixed order. An
// integer field is a sign byte (0 or 1) ‖ u32 big-endian length ‖ minimal big-endian magnitude,
// a point its 33 compressed bytes, a bit one byte 0 or 1, a count a u32. A value has exactly one
// encoding (no leading zero byte, no negative zero) and nothing may follow the last field; every
// integer field carries a bound on its length, so no peer makes a decoder allocate more than
// the largest honest proof. Version 2 came with the range proofs' wider slack ε (paillier/
// params.h): proofs of version 1 are refused, since they were made for the old ranges.
namespace crypto::zk {

extern const base::Error ErrProofRejected;     // "proof rejected"
extern const base::Error ErrInvalidProof;      // "invalid proof encoding"
extern const base::Error ErrInvalidStatement;  // "invalid statement"
// An encoding of another version than this code's: a kind of ErrInvalidProof.
extern const base::Error ErrProofVersion;  // "proof encoding of another version"

enum class ProofKind : std::uint8_t {
    kSch = 1,
    kMod = 2,
    kPrm = 3,
    kFac = 4,
    kEnc = 5,
    kAffG = 6,
    kLogStar = 7,
    kMul = 8,
    kMulStar = 9,
    kDec = 10,
};

class ProofWriter {
public:
    explicit ProofWriter(ProofKind kind);
    void Int(const bn::Int& v);
    // The identity has no encoding and aborts.
    void Point(const zk::Point& p);
    void Bit(bool b);
    void Count(std::uint32_t n);
    base::Bytes Finish() && { return std::move(out_); }

private:
    base::Bytes out_;
};

// Reads fields off the front of an encoding. The first failure sticks: later reads return zero,
// false or the identity and read nothing, and Finish reports it, wrapping ErrInvalidProof and
// naming the field.
class ProofReader {
public:
    // Reads the version and kind bytes.
    ProofReader(base::ByteView data, ProofKind kind);
    // An integer whose magnitude has at most maxBits bits.
    bn::Int Int(const char* field, unsigned maxBits);
    // A point other than the identity.
    zk::Point Point(const char* field);
    bool Bit(const char* field);
    // A count that must equal want: proofs have a fixed number of repetitions.
    void Count(const char* field, std::uint32_t want);
    // The first failure, or bytes left after the last field.
    [[nodiscard]] base::Result<void> Finish() const;

private:
    void fail(base::Error err);
    // The next n bytes, or nothing (and the failure "<field>: truncated").
    std::optional<base::ByteView> take(const char* field, std::size_t n);
    base::ByteView data_;
    std::optional<base::Error> err_;
};

}  // namespace crypto::zk
