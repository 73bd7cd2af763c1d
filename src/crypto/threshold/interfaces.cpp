#include "crypto/threshold/interfaces.h"

namespace threshold {

const base::Error ErrSchemeNotFound = base::Error::Sentinel("threshold: scheme not registered");
const base::Error ErrInvalidKeyShare = base::Error::Sentinel("threshold: invalid key share");
const base::Error ErrInvalidPublicKey = base::Error::Sentinel("threshold: invalid public key");
const base::Error ErrInsufficientShares =
    base::Error::Sentinel("threshold: insufficient shares for threshold");
const base::Error ErrInvalidSignatureShare =
    base::Error::Sentinel("threshold: invalid signature share");
const base::Error ErrDataTooShort = base::Error::Sentinel("threshold: data too short");

std::string_view String(SchemeID id) {
    switch (id) {
        case SchemeFROST:
            return "FROST";
        case SchemeCMP:
            return "CMP";
        case SchemeBLS:
            return "BLS";
        case SchemeRingtail:
            return "Ringtail";
        default:
            return "Unknown";
    }
}

bool IsPostQuantum(SchemeID id) {
    return id == SchemeRingtail;
}

// BLS shares need no nonce round; FROST, CMP and Ringtail exchange nonces before signing.
bool SupportsNonInteractive(SchemeID id) {
    return id == SchemeBLS;
}

namespace {

base::Result<void> validateCounts(int threshold, int totalParties) {
    if (threshold < 1) return base::Failf("threshold: threshold must be at least 1");
    if (totalParties < threshold) {
        return base::Failf("threshold: threshold {} exceeds total parties {}", threshold,
                           totalParties);
    }
    return base::Ok();
}

}  // namespace

base::Result<void> DealerConfig::Validate() const {
    if (auto ok = validateCounts(Threshold, TotalParties); !ok) return ok;
    if (!Rand) return base::Failf("threshold: no random source");
    return base::Ok();
}

base::Result<void> DKGConfig::Validate() const {
    if (auto ok = validateCounts(Threshold, TotalParties); !ok) return ok;
    if (PartyIndex < 0 || PartyIndex >= TotalParties) {
        return base::Failf("threshold: party index {} out of range for {} parties", PartyIndex,
                           TotalParties);
    }
    if (!Rand) return base::Failf("threshold: no random source");
    return base::Ok();
}

}  // namespace threshold
