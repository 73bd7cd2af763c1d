#include <memory>
#include <utility>

#include "base/log.h"
#include "main/steps.h"
#include "relay/relay.h"

namespace app {
namespace {

// The loops see the relay only through their narrow port.
class SubmitterPort final : public watcher::Submitter {
public:
    explicit SubmitterPort(std::unique_ptr<relay::Relay> r) : relay_(std::move(r)) {}

    base::Result<std::string> SubmitDeposit(const base::Context& ctx,
                                            std::uint64_t srcChainID,
                                            std::uint64_t nonce,
                                            const base::Address& recipient,
                                            const base::BigInt& amount,
                                            base::ByteView sig) override {
        return relay_->SubmitDeposit(ctx, srcChainID, nonce, recipient, amount, sig);
    }
    base::Result<std::string> SubmitBacking(const base::Context& ctx,
                                            std::uint64_t srcChainID,
                                            const base::BigInt& totalBacking,
                                            std::uint64_t timestamp,
                                            base::ByteView sig) override {
        return relay_->SubmitBacking(ctx, srcChainID, totalBacking, timestamp, sig);
    }

private:
    std::unique_ptr<relay::Relay> relay_;
};

}  // namespace

std::shared_ptr<watcher::Submitter> buildRelay(const config::Config& cfg, const Signers& signers) {
    // A contract address that is not 20 bytes would send every transaction to the wrong
    // place (or create a contract), so it ends start-up here.
    // The relay keeps no use for the attestation signer, which the loops hold themselves.
    auto r = relay::NewRelay(cfg.VornRPCURL, cfg.PlytherAddr, nullptr, signers.tx,
                             cfg.VornChainIDOverride);
    if (!r) base::Fatalf("invalid config: config: {}", r.error());
    return std::make_shared<SubmitterPort>(std::move(*r));
}

}  // namespace app
