#include "main/cosign_step.h"

#include <utility>

#include "base/log.h"
#include "cosign/coordinator.h"
#include "crypto/threshold/cmp/share.h"
#include "link/tls_identity.h"
#include "link/tls_link.h"
#include "main/flags_step.h"
#include "plugins/plugin.h"

namespace app {
namespace {

namespace cmp = threshold::cmp;

// The TLS link, started once the coordinator has set its handler.
class StartedLink final : public links::Link {
public:
    StartedLink(std::unique_ptr<links::TLSLink> link, std::string addr)
        : link_(std::move(link)), addr_(std::move(addr)) {}
    int Self() const override { return link_->Self(); }
    int Parties() const override { return link_->Parties(); }
    base::Result<void> Send(int to,
                            links::FrameKind kind,
                            base::ByteView session,
                            base::ByteView body) override {
        return link_->Send(to, kind, session, body);
    }
    std::vector<int> Reachable() const override { return link_->Reachable(); }
    base::Result<base::Bytes> SignWithKey(base::ByteView msg) const override {
        return link_->SignWithKey(msg);
    }
    bool VerifyFrom(int party, base::ByteView msg, base::ByteView sig) const override {
        return link_->VerifyFrom(party, msg, sig);
    }
    void OnFrame(std::function<void(links::Frame)> handler) override {
        link_->OnFrame(std::move(handler));
        if (auto started = link_->Start(); !started) base::Fatalf("cosign: {}", started.error());
        base::Logf("cosign: listening on {} as party {} of {}", addr_, link_->Self(),
                   link_->Parties());
    }

private:
    std::unique_ptr<links::TLSLink> link_;
    std::string addr_;
};

base::Result<std::shared_ptr<links::Link>> buildLink(const CosignSettings& s,
                                                     const cmp::Share& share) {
    auto key = links::LoadTLSKey(s.TLSKey);
    if (!key) return base::Fail(std::move(key.error()));
    links::TLSLinkOptions o;
    o.Self = share.Index;
    for (const auto& p : share.Party)
        o.Parties.push_back(links::TLSParty{p.Endpoint, p.TLSIdentity});
    o.ListenAddr = s.Addr;
    o.PrivateKeyPEM = std::move(*key);
    auto link = links::TLSLink::New(std::move(o));
    if (!link) return base::Fail(std::move(link.error()));
    std::shared_ptr<links::Link> started = std::make_shared<StartedLink>(std::move(*link), s.Addr);
    if (s.DecorateLink) return s.DecorateLink(std::move(started), share);
    return started;
}

void positive(const char* name, base::Duration d) {
    if (d.count() <= 0) {
        base::Fatalf("invalid config: config: {} must be > 0, got {}", name,
                     base::FormatDuration(d));
    }
}

}  // namespace

void RegisterCosignFlags(base::FlagSet& f, CosignSettings& s) {
    f.String("cosign-addr", &s.Addr,
             "Listen address host:port for the other co-signers (required with --threshold; "
             "env PLYTH_COSIGN_ADDR)");
    f.String("cosign-tls-key", &s.TLSKey,
             "PEM file of this node's TLS private key for the co-signer links; its public key is "
             "the one the key share pins for this node (required with --threshold; env "
             "PLYTH_COSIGN_TLS_KEY)");
    f.DurationFlag("cosign-round-timeout", &s.RoundTimeout,
                   "Longest a signing session waits for a co-signer's message before it goes on "
                   "without that co-signer");
    f.DurationFlag("cosign-presign-timeout", &s.PresignTimeout,
                   "Longest a presigning session may take");
    f.DurationFlag("cosign-backing-tolerance", &s.BackingTolerance,
                   "How old the backing leader's proposed time stamp may be by this node's "
                   "clock for this node to co-sign it (one more than 5s ahead is refused)");
    f.DurationFlag("cosign-relay-grace", &s.RelayGrace,
                   "How long a co-signer that did not lead a deposit's session waits for the "
                   "leader's transaction before sending the deposit itself");
    f.Uint64("cosign-pool-size", &s.PoolSize,
             "Presignatures prepared ahead per signer set (0: presign in each signing session)");
    DurationFromEnv("PLYTH_COSIGN_EXCLUSION", s.Exclusion);
    f.DurationFlag("cosign-exclusion", &s.Exclusion,
                   "How long a co-signer that a signing session's checks named as faulty stays "
                   "out of every signer set (env PLYTH_COSIGN_EXCLUSION)");
}

void ValidateCosign(const config::Config& cfg, const CosignSettings& s) {
    if (!cfg.Threshold) return;
    if (s.Addr.empty()) {
        base::Fatalf(
            "invalid config: config: --cosign-addr is required in threshold mode (the CMP "
            "co-signers' listener)");
    }
    if (s.TLSKey.empty()) {
        base::Fatalf(
            "invalid config: config: --cosign-tls-key is required in threshold mode (this "
            "node's TLS key for the co-signer links)");
    }
    positive("cosign-round-timeout", s.RoundTimeout);
    positive("cosign-presign-timeout", s.PresignTimeout);
    positive("cosign-backing-tolerance", s.BackingTolerance);
    positive("cosign-relay-grace", s.RelayGrace);
    positive("cosign-exclusion", s.Exclusion);
    if (s.PoolSize > 64) {
        base::Fatalf("invalid config: config: cosign-pool-size must be at most 64, got {}",
                     s.PoolSize);
    }
}

std::shared_ptr<cosign::Coordinator> BuildCosign(
    const config::Config& cfg,
    const CosignSettings& s,
    std::shared_ptr<const plugins::ChainPlugin> plugin) {
    cosign::Options o;
    o.RoundTimeout = s.RoundTimeout;
    o.PresignTimeout = s.PresignTimeout;
    o.BackingTolerance = s.BackingTolerance;
    o.BackingInterval = cfg.BackingInterval;
    o.Exclusion = s.Exclusion;
    o.PoolSize = static_cast<std::size_t>(s.PoolSize);
    o.ChainID = plugin->ChainID();
    o.ReadBacking = [plugin](const base::Context& ctx) { return plugin->QueryBacking(ctx); };
    return cosign::Coordinator::New(std::move(o),
                                    [s](const cmp::Share& share) { return buildLink(s, share); });
}

base::Result<void> AttachCosign(cosign::Coordinator& coord, base::ByteView shareBytes) {
    // The threshold signer has just verified these bytes, proofs included; verifying the
    // proofs again would double the start-up's longest step.
    auto share = cmp::ParseShareUnverified(shareBytes);
    if (!share) return base::FailWrap(std::move(share.error()), "cosign: parse key share");
    return coord.Attach(std::make_shared<const cmp::Share>(std::move(*share)));
}

}  // namespace app
