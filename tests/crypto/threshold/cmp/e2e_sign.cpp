// Signs deposit attestations with the CMP scheme: t service threshold Signers of one dealing,
// each on its own thread over the in-memory router. Prints one JSON object for the end-to-end
// ecrecover check (tests/e2e/cmp_ecrecover.js):
//   {"attester":"0x…","deposits":[{"srcChainID":…,"nonce":…,"recipient":"0x…","amount":"…",
//    "sig":"0x…"}, …]}
#include <cstdio>
#include <string>
#include <thread>

#include "base/bigint.h"
#include "base/bytes.h"
#include "crypto/threshold/cmp/cmp_fixtures.h"
#include "crypto/threshold/cmp/scheme.h"
#include "signer/signer.h"
#include "support/memory_router.h"

namespace cmp = threshold::cmp;

int main() {
    const int t = 3, n = 5;
    const std::vector<int> set{1, 3, 4};
    const cmp::Dealt& d = cmptest::Dealing(t, n);
    auto router = std::make_shared<support::MemoryRouter>(set);
    cmp::SetTransportFactory([router](const std::shared_ptr<const cmp::Share>& s)
                                 -> base::Result<std::shared_ptr<cmp::Transport>> {
        return router->Endpoint(s->Index);
    });
    std::vector<std::optional<signer::Signer>> signers(set.size());
    for (std::size_t k = 0; k < set.size(); ++k) {
        auto s = signer::NewThresholdSigner(threshold::SchemeCMP,
                                            d.Shares[static_cast<std::size_t>(set[k])], d.GroupKey);
        if (!s) {
            std::fprintf(stderr, "%s\n", s.error().Message().c_str());
            return 1;
        }
        signers[k].emplace(std::move(*s));
    }
    base::Address recipient{};
    for (std::size_t i = 0; i < recipient.size(); ++i)
        recipient[i] = static_cast<std::uint8_t>(i + 1);
    std::string out =
        "{\"attester\":\"0x" + base::HexEncode(signers[0]->Address()) + "\",\"deposits\":[";
    for (std::uint64_t nonce = 1; nonce <= 3; ++nonce) {
        const std::optional<base::BigInt> amount = base::BigInt(1000 * nonce);
        std::vector<base::Result<base::Bytes>> sigs(set.size(), base::Failf("not run"));
        std::vector<std::thread> th;
        for (std::size_t k = 0; k < set.size(); ++k) {
            th.emplace_back(
                [&, k] { sigs[k] = signers[k]->SignDeposit(7, nonce, recipient, amount); });
        }
        for (auto& x : th)
            x.join();
        for (const auto& s : sigs) {
            if (!s || *s != *sigs[0]) {
                std::fprintf(stderr, "signing failed: %s\n",
                             s ? "signers disagree" : s.error().Message().c_str());
                return 1;
            }
        }
        if (nonce > 1) out += ",";
        out += "{\"srcChainID\":7,\"nonce\":" + std::to_string(nonce) + ",\"recipient\":\"0x" +
               base::HexEncode(recipient) + "\",\"amount\":\"" + std::to_string(1000 * nonce) +
               "\",\"sig\":\"0x" + base::HexEncode(*sigs[0]) + "\"}";
    }
    out += "]}";
    std::printf("%s\n", out.c_str());
    return 0;
}
