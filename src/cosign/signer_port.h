#pragma once

#include <memory>
#include <utility>

#include "cosign/coordinator.h"
#include "signer/signer.h"
#include "watcher/ports.h"

namespace cosign {

// The loops' attestation signer in threshold mode: signs through the inner signer and tells the
// coordinator which deposits the node's own source reported confirmed, so that the node joins
// the other leaders' sessions for them while its loop is still on earlier ones. Its backing
// loop's attestations are signed only on the backing leader; every other node only co-signs
// the leader's, through the coordinator's own backing signer.
class CosigningSigner final : public watcher::AttestationSigner {
public:
    CosigningSigner(std::shared_ptr<const watcher::AttestationSigner> inner,
                    std::shared_ptr<Coordinator> coord)
        : inner_(std::move(inner)), coord_(std::move(coord)) {}

    base::Result<base::Bytes> SignDeposit(std::uint64_t srcChainID,
                                          std::uint64_t nonce,
                                          const base::Address& recipient,
                                          const base::BigInt& amount) const override {
        return inner_->SignDeposit(srcChainID, nonce, recipient, amount);
    }
    base::Result<base::Bytes> SignBacking(std::uint64_t srcChainID,
                                          const base::BigInt& totalBacking,
                                          std::uint64_t timestamp) const override {
        const base::Hash32 digest =
            signer::AttestationDigest(signer::PackBacking(srcChainID, totalBacking, timestamp));
        // Worded as the threshold signer words the coordinator's refusals.
        if (auto may = coord_->MayProposeBacking(digest); !may) {
            return base::FailWrap(std::move(may.error()), "signer: cosign");
        }
        return inner_->SignBacking(srcChainID, totalBacking, timestamp);
    }
    void Derived(std::uint64_t srcChainID,
                 std::uint64_t nonce,
                 const base::Address& recipient,
                 const base::BigInt& amount) const override {
        coord_->Expect(srcChainID, nonce, recipient, amount);
    }

private:
    std::shared_ptr<const watcher::AttestationSigner> inner_;
    std::shared_ptr<Coordinator> coord_;
};

}  // namespace cosign
