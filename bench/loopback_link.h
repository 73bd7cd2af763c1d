// Link parties of the benchmarks on loopback, each listening on a port the system picks.
// Header-only.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "base/error.h"
#include "link/tls_identity.h"
#include "link/tls_link.h"

// Fresh keys, and each party's entry with the endpoint "127.0.0.1:0" until its port is known.
struct LoopbackParties {
    std::vector<links::TLSKeyPair> Keys;
    std::vector<links::TLSParty> Parties;
};

// Keys for n parties; the error of the first key that could not be made.
[[nodiscard]] inline base::Result<LoopbackParties> NewLoopbackParties(int n) {
    LoopbackParties p;
    for (int i = 0; i < n; ++i) {
        auto k = links::NewTLSKey();
        if (!k) return base::Fail(std::move(k.error()));
        p.Parties.push_back({"127.0.0.1:0", k->PublicDER});
        p.Keys.push_back(std::move(*k));
    }
    return p;
}

// Party self's link options: its key, every party as p has them now, listening on loopback.
inline links::TLSLinkOptions LoopbackLinkOptions(const LoopbackParties& p, int self) {
    links::TLSLinkOptions o;
    o.Self = self;
    o.Parties = p.Parties;
    o.ListenAddr = "127.0.0.1:0";
    o.PrivateKeyPEM = p.Keys[static_cast<std::size_t>(self)].PrivatePEM;
    return o;
}
