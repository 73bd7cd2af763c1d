#pragma once

#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secret.h"

// The key pair each co-signer presents on its links: the private key in PEM (PKCS#8), kept in
// secret storage, and the public key as DER SubjectPublicKeyInfo, the form every share pins for
// its party. No error text ever holds key bytes.
namespace links {

// The kinds of TLS key a co-signer may hold.
enum class TLSKeyType {
    kP256,     // ECDSA over NIST P-256
    kEd25519,  // EdDSA over Curve25519
};

struct TLSKeyPair {
    base::SecretBytes PrivatePEM;
    base::Bytes PublicDER;
};

// A fresh key pair from the system's random source.
[[nodiscard]] base::Result<TLSKeyPair> NewTLSKey(TLSKeyType type = TLSKeyType::kP256);

// The private key held in the file at path, still in PEM: a regular file of at most 64 KiB,
// neither group nor world accessible, holding one private key of a supported type. Errors:
// "load tls key <path>: <reason>".
[[nodiscard]] base::Result<base::SecretBytes> LoadTLSKey(const std::string& path);

// The DER SubjectPublicKeyInfo of the PEM private key; fails when the PEM holds no private key
// of a supported type.
[[nodiscard]] base::Result<base::Bytes> TLSPublicKey(const base::SecretBytes& privatePEM);

// A public key as a share pins it, from a PEM "PUBLIC KEY" block or DER SubjectPublicKeyInfo:
// one key of a supported type, given back as its DER. Errors: "tls public key: <reason>".
[[nodiscard]] base::Result<base::Bytes> ParseTLSPublicKey(base::ByteView pemOrDER);

// A signature over msg with the PEM private key: ECDSA over SHA-256 (DER) for P-256, pure
// Ed25519 for Ed25519. Errors: "tls sign: <reason>", naming no key bytes.
[[nodiscard]] base::Result<base::Bytes> SignWithTLSKey(const base::SecretBytes& privatePEM,
                                                       base::ByteView msg);

// Whether sig is a signature over msg under the public key publicDER (DER
// SubjectPublicKeyInfo, as SignWithTLSKey makes them). False for any key or signature that
// does not parse.
bool VerifyTLSSignature(base::ByteView publicDER, base::ByteView msg, base::ByteView sig);

}  // namespace links
