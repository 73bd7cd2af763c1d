// A scripted EVM node with a pool and a chain, for the loops' durable delivery over the real
// relay and state.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "codec/endian.h"
#include "codec/rlp.h"
#include "crypto/keccak.h"
#include "signer/signer.h"
#include "state/store.h"
#include "support/hex.h"
#include "support/http_server.h"
#include "support/test_keys.h"

namespace watcher::testing {

inline constexpr std::uint64_t kNodeChain = 1330663759;

// The bytes of an RLP string item given in its complete encoding.
inline base::ByteView rlpPayload(base::ByteView item) {
    if (item[0] < 0x80) return item.subspan(0, 1);
    if (item[0] < 0xb8) return item.subspan(1);
    return item.subspan(1 + (item[0] - 0xb7));
}

// One transaction as the node decoded it.
struct NodeTx {
    std::string Hash;
    std::uint64_t Nonce = 0;
    base::BigInt GasPrice;
    bool Backing = false;
    std::uint64_t DepositNonce = 0;
};

// An EVM node with a pool and a chain. The account's mined count and the pool give
// eth_getTransactionCount ("pending"; "latest" is the mined count); Mine() mines the pool's
// transactions from the mined count up, in nonce order, while their price reaches MinePrice,
// into one new block. Deposits in Reverts revert; the others are minted, as the contract's
// view minted(uint256,uint256) tells. Answers can be forced send by send, count by count and
// receipt by receipt.
class Chain {
public:
    std::mutex mu;
    std::uint64_t minedCount = 0;
    base::BigInt gasPrice = 100;
    base::BigInt minePrice = 0;
    std::set<std::uint64_t> reverts;
    std::map<std::uint64_t, NodeTx> pool;               // by nonce
    std::map<std::string, bool> receipts;               // hash -> status 1
    std::map<std::string, std::uint64_t> block;         // hash -> the block that holds it
    std::uint64_t head = 0;                             // the newest block
    std::set<std::uint64_t> minted;                     // deposit nonces
    std::deque<std::string> forcedCounts;               // transaction counts answered instead
    std::map<std::string, std::string> forcedReceipts;  // hash -> receipt answered instead
    std::vector<NodeTx> sent;                           // every eth_sendRawTransaction, in order
    std::deque<support::Reply> forcedSends;             // answered instead, one per send
    std::function<void(const NodeTx&)> onSend;          // runs before the answer

    void Serve(support::HttpServer& node) {
        node.OnRPC("eth_getTransactionCount", [this](const support::RecordedRequest& r) {
            std::lock_guard lock(mu);
            if (!forcedCounts.empty()) {
                std::string forced = forcedCounts.front();
                forcedCounts.pop_front();
                return support::RPCResult("\"" + forced + "\"");
            }
            std::uint64_t next = minedCount;
            while (r.RPCParams[1] != "latest" && pool.count(next))
                ++next;
            return support::RPCResult("\"0x" + fmt::format("{:x}", next) + "\"");
        });
        node.OnRPC("eth_blockNumber", [this](const support::RecordedRequest&) {
            std::lock_guard lock(mu);
            return support::RPCResult("\"0x" + fmt::format("{:x}", head) + "\"");
        });
        node.OnRPC("eth_call", [this](const support::RecordedRequest& r) {
            const std::string data = r.RPCParams[0]["data"].get<std::string>();
            const base::Bytes call = base::HexDecode(data.substr(2)).value();
            const std::uint64_t nonce = codec::ReadBigEndian64(base::ByteView(call).subspan(60, 8));
            std::lock_guard lock(mu);
            return support::RPCResult("\"0x" + std::string(63, '0') +
                                      (minted.count(nonce) ? "1" : "0") + "\"");
        });
        node.OnRPC("eth_gasPrice", [this](const support::RecordedRequest&) {
            std::lock_guard lock(mu);
            return support::RPCResult("\"" + gasPrice.str() + "\"");
        });
        node.OnRPC("eth_sendRawTransaction",
                   [this](const support::RecordedRequest& r) { return send(r); });
        node.OnRPC("eth_getTransactionReceipt", [this](const support::RecordedRequest& r) {
            std::lock_guard lock(mu);
            const std::string hash = r.RPCParams[0].get<std::string>();
            if (auto f = forcedReceipts.find(hash); f != forcedReceipts.end()) {
                return support::RPCResult(f->second);
            }
            auto it = receipts.find(hash);
            if (it == receipts.end()) return support::RPCResult("null");
            return support::RPCResult(Receipt(hash, it->second ? "0x1" : "0x0"));
        });
    }

    // A receipt of hash in the block that holds it, with status; mu held.
    std::string Receipt(const std::string& hash, const std::string& status) {
        const std::uint64_t b = block.count(hash) ? block.at(hash) : head;
        return fmt::format(
            R"({{"transactionHash":"{}","status":"{}","blockNumber":"0x{:x}","blockHash":"0x{:064x}"}})",
            hash, status, b, b);
    }
    // The node answers for hash a receipt that names the transaction `named`, with status.
    void ForceReceipt(const std::string& hash,
                      const std::string& named,
                      const std::string& status) {
        std::lock_guard lock(mu);
        forcedReceipts[hash] = Receipt(named, status);
    }
    void UnforceReceipt(const std::string& hash) {
        std::lock_guard lock(mu);
        forcedReceipts.erase(hash);
    }
    void Mine() {
        std::lock_guard lock(mu);
        ++head;
        for (auto it = pool.find(minedCount); it != pool.end() && it->second.GasPrice >= minePrice;
             it = pool.find(minedCount)) {
            const NodeTx& tx = it->second;
            receipts[tx.Hash] = tx.Backing || reverts.count(tx.DepositNonce) == 0;
            block[tx.Hash] = head;
            if (!tx.Backing && receipts[tx.Hash]) minted.insert(tx.DepositNonce);
            pool.erase(it);
            ++minedCount;
        }
    }

    std::vector<NodeTx> Sent() {
        std::lock_guard lock(mu);
        return sent;
    }

private:
    support::Reply send(const support::RecordedRequest& r) {
        const std::string hex = r.RPCParams[0].get<std::string>();
        const base::Bytes raw = base::HexDecode(hex.substr(2)).value();
        auto items = codec::RlpDecodeList(raw).value();
        NodeTx tx;
        tx.Hash = "0x" + base::HexEncode(crypto::Keccak256({raw}));
        tx.Nonce = static_cast<std::uint64_t>(base::BigIntFromBytes(rlpPayload(items[0])));
        tx.GasPrice = base::BigIntFromBytes(rlpPayload(items[1]));
        const base::ByteView data = rlpPayload(items[5]);
        tx.Backing = base::HexEncode(data.subspan(0, 4)) == "1a518a77";
        if (!tx.Backing) tx.DepositNonce = codec::ReadBigEndian64(data.subspan(36 + 24, 8));
        std::function<void(const NodeTx&)> hook;
        {
            std::lock_guard lock(mu);
            sent.push_back(tx);
            hook = onSend;
        }
        if (hook) hook(tx);
        std::lock_guard lock(mu);
        if (!forcedSends.empty()) {
            support::Reply forced = forcedSends.front();
            forcedSends.pop_front();
            return forced;
        }
        if (tx.Nonce < minedCount) return support::RPCError(-32000, "nonce too low");
        auto held = pool.find(tx.Nonce);
        if (held != pool.end() && held->second.Hash == tx.Hash) {
            return support::RPCError(-32000, "already known");
        }
        if (held != pool.end() && tx.GasPrice * 10 < held->second.GasPrice * 11) {
            return support::RPCError(-32000, "replacement transaction underpriced");
        }
        pool[tx.Nonce] = tx;
        return support::RPCResult("\"" + tx.Hash + "\"");
    }
};

inline std::shared_ptr<const signer::Signer> txSigner() {
    return std::make_shared<const signer::Signer>(
        signer::NewSigner(support::SpacedHex(support::kTestKeyHex)).value());
}

inline state::Identity identity() {
    return {kNodeChain, "bridge", std::string(40, 'a'), 96369,
            std::string(support::kTestKeyAddressHex)};
}

}  // namespace watcher::testing
