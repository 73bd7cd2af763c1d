/*
 * Makes, loads, parses and uses the P-256 and Ed25519 keys of the links through OpenSSL. PEM or
 * DER bytes become an EVP_PKEY, supported() decides whether its type may be used, and the result
 * leaves as DER, a signature or a certificate. The public functions at the end take bytes and
 * parse them on each call; they rest on the detail functions, which take a parsed key so that a
 * caller can parse once and sign or verify many times. No state is kept between calls, but
 * OpenSSL's error queue belongs to the thread, so failures are cleared from it before returning.
 */
#include "link/tls_identity.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/file.h"
#include "link/tls_key_internal.h"

namespace links {
namespace detail {
namespace {

constexpr long kCertLifetimeSeconds = 365L * 24 * 3600;

// BIO_free releases one BIO, not a chain; that is enough because the BIOs here are never pushed
// onto one another.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

bool supported(EVP_PKEY* key) {
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) return true;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
    char group[64] = {};
    std::size_t len = 0;
    // OpenSSL knows P-256 as prime256v1. len comes back without the terminating NUL, so the view
    // below holds exactly the name; a key whose group has no name, such as one with explicit
    // parameters, is refused.
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return false;
    return std::string_view(group, len) == "prime256v1";
}

}  // namespace

base::Result<PKey> ParsePrivateKey(const base::SecretBytes& pem) {
    // The BIO reads the caller's buffer in place; nothing is copied out of secret storage.
    Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!in) return base::Failf("out of memory");
    PKey key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    // A failed parse leaves entries in the thread's error queue, and a later SSL_get_error on the
    // same thread would take them for its own failure.
    ERR_clear_error();
    if (!key) return base::Failf("not a PEM private key");
    if (!supported(key.get())) return base::Failf("key type not supported (want P-256 or Ed25519)");
    return key;
}

base::Result<base::Bytes> PublicDER(EVP_PKEY* key) {
    // The first call, with no buffer, gives the length alone. The second writes the bytes and
    // moves p past them, which is why it gets a copy of the pointer and not out's own.
    int n = i2d_PUBKEY(key, nullptr);
    if (n <= 0) return base::Failf("encode public key");
    base::Bytes out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    if (i2d_PUBKEY(key, &p) != n) return base::Failf("encode public key");
    return out;
}

base::Result<Cert> SelfSignedCert(EVP_PKEY* key) {
    Cert cert(X509_new());
    if (!cert) return base::Failf("out of memory");
    X509_NAME* name = X509_get_subject_name(cert.get());
    const auto* cn = reinterpret_cast<const unsigned char*>("plyth co-signer");
    // The chain stops at the first step that fails. Its order matters at the end:
    // X509_set_issuer_name copies the name, so the CN must be in the subject first or the issuer
    // would stay empty. The validity runs from one hour before now to 31,536,000 seconds (365
    // days) after it.
    bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), kCertLifetimeSeconds) != nullptr &&
              X509_set_pubkey(cert.get(), key) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1 &&
              X509_set_issuer_name(cert.get(), name) == 1;
    // Ed25519 signs the message itself and takes no digest.
    const EVP_MD* md = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    // Signing comes last because the signature covers the fields set above. X509_sign returns the
    // signature's length, hence the test for more than 0.
    ok = ok && X509_sign(cert.get(), key, md) > 0;
    ERR_clear_error();
    if (!ok) return base::Failf("make certificate");
    return cert;
}

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Ed25519 hashes the message itself and takes no digest.
const EVP_MD* digestFor(EVP_PKEY* key) {
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
}

}  // namespace

PKey ParsePublicDER(base::ByteView der) {
    const unsigned char* p = der.data();
    PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    // d2i_PUBKEY moves p to the end of what it read, so p short of the end means bytes trail the
    // key. Callers must expect null: TLSLink::New stores it as it is and VerifyFrom tests for it.
    if (!key || p != der.data() + der.size() || !supported(key.get())) return nullptr;
    return key;
}

base::Result<base::Bytes> SignWith(EVP_PKEY* key, base::ByteView msg) {
    MdCtx ctx(EVP_MD_CTX_new());
    std::size_t len = 0;
    // With a null output, EVP_DigestSign makes no signature and puts the greatest length one may
    // have into len.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, digestFor(key), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, msg.data(), msg.size()) != 1) {
        ERR_clear_error();
        return base::Failf("tls sign: init");
    }
    base::Bytes sig(len);
    // len goes in as the room in sig and comes out as the bytes written. A P-256 signature in DER
    // takes up to 72 bytes and is often 70 or 71, so the resize below cuts the unused tail; an
    // Ed25519 one is 64.
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1) {
        ERR_clear_error();
        return base::Failf("tls sign: sign");
    }
    sig.resize(len);
    return sig;
}

bool VerifyWith(EVP_PKEY* key, base::ByteView msg, base::ByteView sig) {
    MdCtx ctx(EVP_MD_CTX_new());
    // OpenSSL returns 0 for a signature that does not match and may return a negative value for
    // other errors, so each result is compared with 1 and not merely tested for nonzero.
    const bool ok =
        ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, digestFor(key), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace detail

base::Result<TLSKeyPair> NewTLSKey(TLSKeyType type) {
    detail::PKey key(type == TLSKeyType::kEd25519
                         ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                         : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) {
        ERR_clear_error();
        return base::Failf("new tls key: generate");
    }
    // A BIO on the secure heap: its buffer is cleared whenever it is freed or grown.
    detail::Bio out(BIO_new(BIO_s_secmem()));
    // The null cipher and passphrase mean the PEM is written unencrypted; its protection is the
    // memory or file that holds it.
    if (!out || PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                              nullptr) != 1) {
        ERR_clear_error();
        return base::Failf("new tls key: encode private key");
    }
    // mem is borrowed from out and ends with it, so the bytes are copied into secret storage while
    // out still lives.
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(out.get(), &mem);
    TLSKeyPair pair;
    pair.PrivatePEM = base::SecretBytes::CopyOf(
        base::ByteView(reinterpret_cast<const std::uint8_t*>(mem->data), mem->length));
    auto pub = detail::PublicDER(key.get());
    if (!pub) return base::FailWrap(std::move(pub.error()), "new tls key");
    pair.PublicDER = std::move(*pub);
    return pair;
}

base::Result<base::SecretBytes> LoadTLSKey(const std::string& path) {
    constexpr std::size_t kMaxKeyFile = 64 << 10;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return base::Failf("load tls key {}: {}", path, base::LowerFirst(std::strerror(errno)));
    }
    // A pipe or device could block the read or never end, so the type is checked before anything
    // is opened.
    if (!S_ISREG(st.st_mode)) return base::Failf("load tls key {}: not a regular file", path);
    // 0077 picks out the group and world bits: 0600 leaves 0 and passes, while 0640 leaves 0040
    // and is refused.
    if ((st.st_mode & 0077) != 0) {
        return base::Failf("load tls key {}: permissions {:04o} are too open (want 0600 or 0400)",
                           path, st.st_mode & 07777);
    }
    auto pem = base::ReadSecretFile(path, kMaxKeyFile);
    if (!pem) return base::FailWrap(std::move(pem.error()), "load tls key");
    // The key is parsed only to prove that the file holds a usable one. The parsed object is
    // dropped and the PEM is returned, which callers parse again when they need it.
    auto key = detail::ParsePrivateKey(*pem);
    if (!key) return base::FailWrapf(std::move(key.error()), "load tls key {}", path);
    return std::move(*pem);
}

base::Result<base::Bytes> TLSPublicKey(const base::SecretBytes& privatePEM) {
    auto key = detail::ParsePrivateKey(privatePEM);
    if (!key) return base::FailWrap(std::move(key.error()), "tls public key");
    auto der = detail::PublicDER(key->get());
    if (!der) return base::FailWrap(std::move(der.error()), "tls public key");
    return der;
}

base::Result<base::Bytes> ParseTLSPublicKey(base::ByteView pemOrDER) {
    detail::Bio in(BIO_new_mem_buf(pemOrDER.data(), static_cast<int>(pemOrDER.size())));
    if (!in) return base::Failf("tls public key: out of memory");
    // PEM is tried first, as binary DER has no BEGIN line and simply falls through to the second
    // try. The error queue is cleared after both, since the failed PEM try leaves an entry even
    // when the DER then parses.
    detail::PKey key(PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr));
    if (!key) {
        const unsigned char* p = pemOrDER.data();
        key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(pemOrDER.size())));
        // DER must be the whole input: nothing may trail the key.
        if (key && p != pemOrDER.data() + pemOrDER.size()) key.reset();
    }
    ERR_clear_error();
    if (!key) return base::Failf("tls public key: neither a PEM public key nor DER");
    if (!detail::supported(key.get())) {
        return base::Failf("tls public key: key type not supported (want P-256 or Ed25519)");
    }
    // Encoding the parsed key again makes PEM and DER input of one key end as the same bytes,
    // which matters because pins are compared byte by byte.
    auto der = detail::PublicDER(key.get());
    if (!der) return base::FailWrap(std::move(der.error()), "tls public key");
    return der;
}

base::Result<base::Bytes> SignWithTLSKey(const base::SecretBytes& privatePEM, base::ByteView msg) {
    auto key = detail::ParsePrivateKey(privatePEM);
    if (!key) return base::FailWrap(std::move(key.error()), "tls sign");
    // SignWith's own errors already begin with "tls sign", so they are passed on unwrapped.
    return detail::SignWith(key->get(), msg);
}

bool VerifyTLSSignature(base::ByteView publicDER, base::ByteView msg, base::ByteView sig) {
    detail::PKey key = detail::ParsePublicDER(publicDER);
    return key && detail::VerifyWith(key.get(), msg, sig);
}

}  // namespace links
