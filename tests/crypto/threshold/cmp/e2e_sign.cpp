// Signs deposit attestations with the CMP protocol: t parties of one dealing, each on its own
// thread over the in-memory router, as the co-signers do (presigning, the signing round, the
// one combine). Prints one JSON object for the end-to-end ecrecover check
// (tests/e2e/cmp_ecrecover.js):
//   {"attester":"0x…","deposits":[{"srcChainID":…,"nonce":…,"recipient":"0x…","amount":"…",
//    "sig":"0x…"}, …]}
#include <cstdio>
#include <string>

#include "base/bigint.h"
#include "base/bytes.h"
#include "crypto/keccak.h"
#include "crypto/threshold/cmp/cmp_fixtures.h"
#include "signer/signer.h"
#include "support/memory_router.h"

namespace cmp = threshold::cmp;

int main() {
    const int t = 3, n = 5;
    const std::vector<int> set{1, 3, 4};
    const cmp::Dealt& d = cmptest::Dealing(t, n);
    auto router = std::make_shared<support::MemoryRouter>(set);
    // The threshold signer's address: the last 20 bytes of the Keccak-256 of the group key.
    const base::Hash32 keyHash = crypto::Keccak256({base::ByteView(d.GroupKey)});
    base::Address attester;
    std::copy(keyHash.end() - attester.size(), keyHash.end(), attester.begin());
    base::Address recipient{};
    for (std::size_t i = 0; i < recipient.size(); ++i)
        recipient[i] = static_cast<std::uint8_t>(i + 1);
    std::string out = "{\"attester\":\"0x" + base::HexEncode(attester) + "\",\"deposits\":[";
    for (std::uint64_t nonce = 1; nonce <= 3; ++nonce) {
        const std::optional<base::BigInt> amount = base::BigInt(1000 * nonce);
        const base::Hash32 digest =
            signer::AttestationDigest(signer::PackDeposit(7, nonce, recipient, amount));
        auto results = cmptest::RunSession(d, router, set, digest, true);
        const auto& first = results.begin()->second.Signature;
        for (const auto& [party, r] : results) {
            if (!r.Signature || !first || *r.Signature != *first) {
                std::fprintf(stderr, "signing failed at party %d: %s\n", party,
                             r.Abort ? r.Abort->Err.Message().c_str() : "signers disagree");
                return 1;
            }
        }
        base::Bytes sig(first->begin(), first->end());
        sig.back() += 27;  // as an attestation carries it
        if (nonce > 1) out += ",";
        out += "{\"srcChainID\":7,\"nonce\":" + std::to_string(nonce) + ",\"recipient\":\"0x" +
               base::HexEncode(recipient) + "\",\"amount\":\"" + std::to_string(1000 * nonce) +
               "\",\"sig\":\"0x" + base::HexEncode(sig) + "\"}";
    }
    out += "]}";
    std::printf("%s\n", out.c_str());
    return 0;
}
