#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

namespace net {

// The kinds of a failed call, as identities that survive wrapping and the joining of several
// endpoints' failures (JoinFailures), so that callers never read the node's text.
// An error answer of the node, "rpc error <code>: <message>"; those whose message names a
// known refusal are also one of the narrower kinds below.
inline const base::Error ErrRPCAnswer = base::Error::Sentinel("rpc error");
// The node holds the transaction already: "already known", "already imported".
inline const base::Error ErrAlreadyKnown = base::Error::Sentinel("already known", ErrRPCAnswer);
// The transaction's nonce is below the account's mined count.
inline const base::Error ErrNonceTooLow = base::Error::Sentinel("nonce too low", ErrRPCAnswer);
// A transaction with the same nonce waits in the pool at a price this one does not beat.
inline const base::Error ErrReplacementUnderpriced =
    base::Error::Sentinel("replacement transaction underpriced", ErrRPCAnswer);
// The sending account cannot pay for gas times price plus value.
inline const base::Error ErrInsufficientFunds =
    base::Error::Sentinel("insufficient funds", ErrRPCAnswer);
// No answer that could be read (transport failure, time limit, a body that does not decode):
// the request may or may not have reached the node.
inline const base::Error ErrNoAnswer = base::Error::Sentinel("no answer");

// One JSON-RPC 2.0 call: POSTs {"id":1,"jsonrpc":"2.0","method":...,"params":...} to url as
// given, with the one header "Content-Type: application/json", and returns the exact JSON text
// of the answer's "result" ("" when the member is absent, "null" when it is null). The status
// code is not looked at. Errors: the client's transport errors unchanged, "rpc decode: ..."
// for a body that is not a response object, "rpc error <code>: <message>" when the answer
// carries a non-null "error". Every error is ErrNoAnswer or ErrRPCAnswer (or a narrower kind
// of it, told from the message by the one table of node texts in jsonrpc.cpp). Safe for concurrent
// use as far as the client is. Each call is reported to the client's observer, when it has one,
// with its method, outcome and time.
[[nodiscard]] base::Result<std::string> JsonRpcCall(const base::Context& ctx,
                                                    const HttpClient& client,
                                                    const std::string& url,
                                                    std::string_view method,
                                                    const nlohmann::json& params = nullptr);

}  // namespace net
