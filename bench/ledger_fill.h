// A ledger that already holds many entries, written straight into a new state's database:
// entering them through the store would take minutes at 10^6.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "state/store.h"

namespace benchledger {

// Makes a state for id in dir holding `entries` mined deposits (nonces 1 to entries, block =
// nonce), each with its mined transaction, and the source position `position`.
inline void Fill(const std::string& dir,
                 const state::Identity& id,
                 std::uint64_t entries,
                 std::uint64_t position) {
    state::NewStore(dir, id).value().reset();
    auto db = state::Db::Open(dir + "/state.db").value();
    const std::string sql = fmt::format(
        "BEGIN; "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
        "INSERT INTO deposits (src_chain_id, nonce, recipient, amount, block, source_tx, status, "
        "failures, next_attempt_at, first_seen_at, updated_at) SELECT {1}, i, '{2}', "
        "'1000000000000000000', i, printf('0x%064x', i), 'mined', 0, 0, 0, 0 FROM n; "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
        "INSERT INTO transactions (hash, kind, src_chain_id, deposit_nonce, tx_nonce, gas_price, "
        "sent_at, status) SELECT printf('0x%064x', i), 'deposit', {1}, i, i, '1000000000', 0, "
        "'mined' FROM n; "
        "INSERT INTO position (id, pos, updated_at) VALUES (1, {3}, 0); COMMIT",
        entries, static_cast<std::int64_t>(id.SourceChainID), std::string(40, '1'), position);
    if (!db.Exec(sql) || !db.Close()) std::abort();
}

}  // namespace benchledger
