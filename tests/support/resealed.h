#pragma once

#include <functional>
#include <vector>

#include "crypto/threshold/cmp/seal.h"
#include "link/link.h"
#include "link/tls_identity.h"

// A co-signer that misbehaves signs what it sends: a protocol frame of such a party, changed on
// its way and sealed anew with its key, reaches the others as a message it did sign.
namespace support {

// Edits the message of f, a sealed protocol frame from f.From to party to, by edit and seals it
// anew with key (f.From's), under whichever of signerSets it was sealed for; false, f left as
// it was, when it was sealed under none of them.
inline bool ResealEdited(const links::TLSKeyPair& key,
                         links::Frame& f,
                         int to,
                         const std::vector<std::vector<int>>& signerSets,
                         const std::function<void(base::Bytes&)>& edit) {
    namespace cmp = threshold::cmp;
    auto split = cmp::SplitSealed(f.Body);
    if (!split || split->first.size() < 2) return false;
    const auto [msg, sig] = *split;
    for (const auto& signers : signerSets) {
        const cmp::Session s{f.Session, signers};
        if (!links::VerifyTLSSignature(key.PublicDER,
                                       cmp::MessageToSign(s, msg[1], f.From, to, msg), sig)) {
            continue;
        }
        base::Bytes edited(msg.begin(), msg.end());
        edit(edited);
        auto resigned = links::SignWithTLSKey(key.PrivatePEM,
                                              cmp::MessageToSign(s, edited[1], f.From, to, edited));
        if (!resigned) return false;
        f.Body = cmp::Sealed(edited, *resigned);
        return true;
    }
    return false;
}

}  // namespace support
