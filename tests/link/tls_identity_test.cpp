#include "link/tls_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace links {
namespace {

std::string text(base::ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A PEM private key of a curve the link does not take.
std::string secp256k1PEM() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1");
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS8PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(out);
    EVP_PKEY_free(key);
    return pem;
}

TEST(TLSIdentity, NewKeysMatchTheirPublicHalf) {
    for (auto type : {TLSKeyType::kP256, TLSKeyType::kEd25519}) {
        SCOPED_TRACE(static_cast<int>(type));
        auto a = NewTLSKey(type);
        auto b = NewTLSKey(type);
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(text(a->PrivatePEM.View()).starts_with("-----BEGIN PRIVATE KEY-----\n"));
        auto pub = TLSPublicKey(a->PrivatePEM);
        ASSERT_TRUE(pub) << pub.error().Message();
        EXPECT_EQ(*pub, a->PublicDER);
        EXPECT_NE(a->PublicDER, b->PublicDER);
    }
}

TEST(TLSIdentity, SignaturesVerifyUnderTheirKeyAndMessageOnly) {
    for (auto type : {TLSKeyType::kP256, TLSKeyType::kEd25519}) {
        SCOPED_TRACE(static_cast<int>(type));
        auto key = NewTLSKey(type);
        auto other = NewTLSKey(type);
        ASSERT_TRUE(key && other);
        const base::Bytes msg = {1, 2, 3};
        auto sig = SignWithTLSKey(key->PrivatePEM, msg);
        ASSERT_TRUE(sig) << sig.error().Message();
        base::Bytes badSig = *sig;
        badSig[badSig.size() / 2] ^= 1;
        const base::Bytes otherMsg = {1, 2, 4};
        base::Bytes trailing = key->PublicDER;
        trailing.push_back(0);
        struct Case {
            const char* name;
            const base::Bytes& der;
            const base::Bytes& msg;
            const base::Bytes& sig;
            bool want;
        };
        // clang-format off
        const Case cases[] = {
            {"its own",              key->PublicDER,   msg,      *sig,   true},
            {"another key",          other->PublicDER, msg,      *sig,   false},
            {"another message",      key->PublicDER,   otherMsg, *sig,   false},
            {"a changed signature",  key->PublicDER,   msg,      badSig, false},
            {"a key with a trailer", trailing,         msg,      *sig,   false},
            {"no key",               msg,              msg,      *sig,   false},
        };
        // clang-format on
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(VerifyTLSSignature(c.der, c.msg, c.sig), c.want);
        }
    }
    auto refused = SignWithTLSKey(base::SecretBytes::CopyOf(base::AsBytes(secp256k1PEM())), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              "tls sign: key type not supported (want P-256 or Ed25519)");
}

TEST(TLSIdentity, LoadTLSKey) {
    support::TempDir dir("cosign_tls");
    auto key = NewTLSKey();
    ASSERT_TRUE(key);
    const std::string pem = text(key->PrivatePEM.View());
    const std::string d = dir.Path();
    struct Case {
        const char* name;
        std::string path;
        std::string wantErr;  // empty: loads
    };
    const Case cases[] = {
        {"owner only", dir.Write("a.pem", pem, 0600), ""},
        {"read only", dir.Write("b.pem", pem, 0400), ""},
        {"world readable", dir.Write("c.pem", pem, 0644),
         "load tls key " + d + "/c.pem: permissions 0644 are too open (want 0600 or 0400)"},
        {"group readable", dir.Write("d.pem", pem, 0640),
         "load tls key " + d + "/d.pem: permissions 0640 are too open (want 0600 or 0400)"},
        {"missing", d + "/none.pem", "load tls key " + d + "/none.pem: no such file or directory"},
        {"a directory", d, "load tls key " + d + ": not a regular file"},
        {"not a key", dir.Write("e.pem", "hello\n", 0600),
         "load tls key " + d + "/e.pem: not a PEM private key"},
        {"a public key only",
         dir.Write("f.pem", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n", 0600),
         "load tls key " + d + "/f.pem: not a PEM private key"},
        {"a curve not taken", dir.Write("g.pem", secp256k1PEM(), 0600),
         "load tls key " + d + "/g.pem: key type not supported (want P-256 or Ed25519)"},
        {"too large", dir.Write("h.pem", pem + std::string(64 << 10, '\n'), 0600),
         "load tls key: read " + d + "/h.pem: larger than 64 KiB"},
    };
    // A line of the key's base64 body, which no error may repeat.
    const std::string bodyLine = pem.substr(pem.find('\n') + 1, 40);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = LoadTLSKey(c.path);
        if (c.wantErr.empty()) {
            ASSERT_TRUE(got) << got.error().Message();
            EXPECT_EQ(text(got->View()), pem);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.wantErr);
        EXPECT_EQ(got.error().Message().find(bodyLine), std::string::npos);
    }
}

// What a share pins: the same DER from the PEM and the DER form of one key, nothing else.
TEST(TLSIdentity, PublicKeysAreReadAsPinnedDER) {
    auto pair = NewTLSKey();
    ASSERT_TRUE(pair);
    const base::Bytes& der = pair->PublicDER;
    EVP_PKEY* key = nullptr;
    {
        const unsigned char* p = der.data();
        key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    }
    ASSERT_NE(key, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(out, key);
    char* data = nullptr;
    const std::string pem(data, static_cast<std::size_t>(BIO_get_mem_data(out, &data)));
    BIO_free(out);
    EVP_PKEY_free(key);
    const auto bytes = [](const std::string& s) { return base::Bytes(s.begin(), s.end()); };

    auto fromPEM = ParseTLSPublicKey(bytes(pem));
    auto fromDER = ParseTLSPublicKey(der);
    ASSERT_TRUE(fromPEM && fromDER);
    EXPECT_EQ(*fromPEM, der);
    EXPECT_EQ(*fromDER, der);

    base::Bytes trailing = der;
    trailing.push_back(0);
    base::Bytes cut(der.begin(), der.end() - 1);
    for (const base::Bytes& bad : {trailing, cut, bytes("not a key"), bytes(secp256k1PEM())}) {
        EXPECT_FALSE(ParseTLSPublicKey(bad));
    }
}

}  // namespace
}  // namespace links
