#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace support {

// One request as the server read it.
struct RecordedRequest {
    std::string Method;  // "POST"
    std::string Target;  // path and query, "/v1/secrets/k?x=1"
    std::string Path;    // the path alone
    std::map<std::string, std::string>
        Headers;  // names in lower case; a repeated one keeps the last
    std::string Body;
    // For a JSON-RPC body: its "method" and "params" (params null when absent); empty method
    // when the body is not a JSON object with a string "method".
    std::string RPCMethod;
    nlohmann::json RPCParams;

    // The header's value, or "" when it was not sent. Name in any case.
    std::string Header(std::string_view name) const;
};

// What to do with one request.
struct Reply {
    enum class Drop {
        None,
        BeforeAnswer,  // close the connection without answering
        MidBody,       // send the head and half the body, then close
    };

    int Status = 200;
    std::string Body;
    std::string ContentType = "application/json";
    std::vector<std::pair<std::string, std::string>> Headers;  // extra header lines
    std::chrono::milliseconds Delay{0};  // wait before answering (ends early when the server stops)
    Drop DropMode = Drop::None;

    // A JSON body (the default content type) or a plain-text one, with a status.
    static Reply JSON(std::string body, int status = 200);
    static Reply Text(std::string body, int status = 200);
    // Copies with a delay before the answer, or dropped as the mode says.
    Reply After(std::chrono::milliseconds delay) const;
    Reply Dropped(Drop mode) const;
};

// {"jsonrpc":"2.0","id":1,"result":<raw>}
Reply RPCResult(std::string_view rawResult);
// {"jsonrpc":"2.0","id":1,"error":{"code":<code>,"message":<message>}}
Reply RPCError(std::int64_t code, std::string_view message);

using Handler = std::function<Reply(const RecordedRequest&)>;

// Answers the replies one per request in turn, then repeats the last one.
Handler Sequence(std::vector<Reply> replies);

// An HTTP/1.1 server on 127.0.0.1 with a port of its own, answering scripted replies: by the
// JSON-RPC method of the body, else by the path, else the fallback (404 for a path, a
// JSON-RPC "method not found" error for an RPC body). Connections are kept alive. Every
// request is recorded before its handler runs. All members are safe from any thread; the
// destructor stops the server and joins its threads.
class HttpServer {
public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t Port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by the path ("/" when none).
    std::string URL(std::string_view path = "/") const;

    void OnRPC(const std::string& method, Reply reply);
    void OnRPC(const std::string& method, Handler handler);
    void OnPath(const std::string& path, Reply reply);
    void OnPath(const std::string& path, Handler handler);
    void SetFallback(Handler handler);

    std::vector<RecordedRequest> Requests() const;
    // The RPC methods of the requests so far, in order.
    std::vector<std::string> RPCMethods() const;
    std::size_t RequestCount() const;
    // Connections accepted so far: one per client when connections are reused.
    std::size_t Connections() const { return connections_.load(); }
    // Stops recording requests (for long benchmark runs); answers are unaffected.
    void SetRecording(bool on) { recording_.store(on); }
    void ClearRequests();

private:
    void acceptLoop();
    void serveConnection(int fd);
    Reply answer(const RecordedRequest& req);
    bool sleepFor(std::chrono::milliseconds d);  // false when the server stopped meanwhile

    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> recording_{true};
    std::atomic<std::size_t> connections_{0};

    mutable std::mutex mu_;
    std::condition_variable stopCv_;
    std::map<std::string, Handler> rpc_;
    std::map<std::string, Handler> paths_;
    Handler fallback_;
    std::vector<RecordedRequest> requests_;
    std::vector<int> openFds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace support
