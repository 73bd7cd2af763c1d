#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "support/http_server.h"

namespace support {

enum class SourceChain { kOPNET, kSolana, kTON };

// The plugin name of the chain, as -chain takes it.
const char* ChainName(SourceChain chain);

struct ScriptedDeposit {
    std::uint64_t Pos = 0;  // block, slot or logical time
    std::uint64_t Nonce = 0;
    base::Address Recipient{};
    std::uint64_t Amount = 0;
};

// A source chain's node (OP_NET, Solana) or API (TON) on a loopback port, answering what the
// chain's plugin asks with the deposits, head and backing total it is given. While down it
// answers every request with 503 and a text body. All members are safe from any thread.
class SourceNode {
public:
    explicit SourceNode(SourceChain chain);

    // What -source-rpc takes for this node.
    std::string URL() const;
    // The bridge address the node serves (any text: the node does not compare it).
    static constexpr const char* kBridge = "bridge";

    void SetHead(std::uint64_t head) { head_ = head; }
    void SetDeposits(std::vector<ScriptedDeposit> deposits);
    void SetBacking(std::uint64_t total) { backing_ = total; }
    void SetDown(bool down) { down_ = down; }
    // How many requests the node has been sent.
    std::size_t Requests() const { return server_.RequestCount(); }

private:
    std::vector<ScriptedDeposit> deposits() const;
    void serveOPNET();
    void serveSolana();
    void serveTON();

    SourceChain chain_;
    std::atomic<std::uint64_t> head_{0};
    std::atomic<std::uint64_t> backing_{0};
    std::atomic<bool> down_{false};
    mutable std::mutex mu_;
    std::vector<ScriptedDeposit> deposits_;
    // Last: destroyed first, so that no request it is still answering reads the members above
    // after they are gone.
    HttpServer server_;
};

}  // namespace support
