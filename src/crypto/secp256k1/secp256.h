#pragma once

#include <secp256k1.h>

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace secp256k1 {

extern const base::Error ErrInvalidMsgLen;  // "invalid message length, need 32 bytes"
extern const base::Error ErrInvalidKey;     // "invalid private key"
extern const base::Error ErrSignFailed;     // "signing failed"

// The one libsecp256k1 context, created at process start before any worker thread exists
// and only read afterwards, so every call below may run on several threads at once. Its
// illegal-argument and error callbacks abort the process with the library's message.
const secp256k1_context* Context();

// Recoverable ECDSA signature of a 32-byte digest with a 32-byte secret key: 65 bytes
// R ‖ S ‖ recovery id, S in the lower half of the order, the id raw (0 to 3). Nonces follow
// RFC 6979, so one key and one digest always give the same signature.
[[nodiscard]] base::Result<base::Bytes> Sign(base::ByteView msg, base::ByteView seckey);

// point (X ‖ Y, 32 bytes each) := scalar · point in constant time. Returns 0 and leaves
// point untouched when the scalar is zero or not below N or the point is not on the curve.
int secp256k1_ext_scalar_mul(const secp256k1_context* ctx,
                             std::uint8_t point[64],
                             const std::uint8_t scalar[32]);

}  // namespace secp256k1
