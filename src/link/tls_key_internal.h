#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secret.h"

// OpenSSL key objects for the TLS link and the key helpers; nothing outside the module sees them.
namespace links::detail {

struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// The private key of a PEM text, refused unless it is of a supported type. Errors name no
// key bytes.
[[nodiscard]] base::Result<PKey> ParsePrivateKey(const base::SecretBytes& pem);

// The key's public half as DER SubjectPublicKeyInfo (i2d_PUBKEY).
[[nodiscard]] base::Result<base::Bytes> PublicDER(EVP_PKEY* key);

// A self-signed certificate for key. Peers pin the key alone and check neither the dates nor
// the names, so the certificate carries only what TLS needs to present it.
[[nodiscard]] base::Result<Cert> SelfSignedCert(EVP_PKEY* key);

// A DER SubjectPublicKeyInfo of a supported type, the whole input; null otherwise.
PKey ParsePublicDER(base::ByteView der);

// SignWithTLSKey and VerifyTLSSignature over parsed keys: what the link uses per message.
[[nodiscard]] base::Result<base::Bytes> SignWith(EVP_PKEY* key, base::ByteView msg);
bool VerifyWith(EVP_PKEY* key, base::ByteView msg, base::ByteView sig);

}  // namespace links::detail
