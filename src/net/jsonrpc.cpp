#include "net/jsonrpc.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "base/log.h"

namespace net {

using base::AppendJSON;
using base::AppendJSONString;
using base::Context;
using base::Error;
using base::Fail;
using base::Failf;
using base::FailWrap;
using base::HexDecodeTo;
using base::Ok;
using base::Result;
using base::Utf8SequenceLength;
using base::Wrap;

namespace {

// A strict reader of one JSON text that validates it and hands back the exact text of the
// members of its top-level object. Nesting is tracked on a heap stack, so deep input cannot
// exhaust the call stack.
class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text) {}

    // Calls fn(key, raw value) for each member of the object that the whole text must be.
    [[nodiscard]] Result<void> Members(
        const std::function<Result<void>(const std::string&, std::string_view)>& fn) {
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] != '{') {
            auto v = value();
            if (!v) return Fail(std::move(v.error()));
            if (auto end = atEnd(); !end) return end;
            return Fail(Error("not a JSON object"));
        }
        if (auto r = expect('{'); !r) return r;
        skipSpace();
        if (peek() == '}') {
            ++pos_;
            return atEnd();
        }
        for (;;) {
            skipSpace();
            size_t keyStart = pos_;
            if (auto r = string(); !r) return r;
            std::string key = decodeKey(s_.substr(keyStart, pos_ - keyStart));
            skipSpace();
            if (auto r = expect(':'); !r) return r;
            auto v = value();
            if (!v) return Fail(std::move(v.error()));
            if (auto r = fn(key, *v); !r) return r;
            skipSpace();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (auto r = expect('}'); !r) return r;
            return atEnd();
        }
    }

private:
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

    void skipSpace() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    std::unexpected<Error> unexpected() const {
        if (pos_ >= s_.size()) return Fail(Error("unexpected end of JSON input"));
        auto c = static_cast<unsigned char>(s_[pos_]);
        if (c >= 0x20 && c < 0x7f)
            return Failf("invalid character '{}' at offset {}", s_[pos_], pos_);
        return Failf("invalid character '\\x{:02x}' at offset {}", c, pos_);
    }

    Result<void> expect(char c) {
        if (peek() != c || pos_ >= s_.size()) return unexpected();
        ++pos_;
        return Ok();
    }

    Result<void> atEnd() {
        skipSpace();
        if (pos_ != s_.size()) return unexpected();
        return Ok();
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    Result<void> string() {
        if (auto r = expect('"'); !r) return r;
        while (pos_ < s_.size()) {
            auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return Ok();
            }
            if (c < 0x20) return unexpected();
            if (c >= 0x80) {
                size_t n = Utf8SequenceLength(s_, pos_);
                if (n == 0) return Failf("invalid UTF-8 at offset {}", pos_);
                pos_ += n;
                continue;
            }
            if (c == '\\') {
                ++pos_;
                char e = peek();
                if (e == 'u') {
                    size_t at = pos_ - 1;
                    auto unit = hex4();
                    if (!unit) return Fail(std::move(unit.error()));
                    // Surrogates come in pairs: a high one, then an escaped low one.
                    if (*unit >= 0xdc00 && *unit <= 0xdfff) {
                        return Failf("invalid surrogate escape at offset {}", at);
                    }
                    if (*unit >= 0xd800 && *unit <= 0xdbff) {
                        if (peek() != '\\' || pos_ + 1 >= s_.size() || s_[pos_ + 1] != 'u') {
                            return Failf("invalid surrogate escape at offset {}", at);
                        }
                        ++pos_;
                        auto low = hex4();
                        if (!low) return Fail(std::move(low.error()));
                        if (*low < 0xdc00 || *low > 0xdfff) {
                            return Failf("invalid surrogate escape at offset {}", at);
                        }
                    }
                    continue;
                }
                if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos ||
                    pos_ >= s_.size())
                    return unexpected();
            }
            ++pos_;
        }
        return unexpected();
    }

    // Reads the "uXXXX" of an escape, pos_ at the u.
    Result<unsigned> hex4() {
        std::uint8_t unit[2];
        const std::size_t read = HexDecodeTo(unit, s_.substr(pos_ + 1, 4));
        if (read < 4) {
            pos_ += read + 1;  // at the first character that is not a digit
            return unexpected();
        }
        pos_ += 5;
        return unsigned{unit[0]} << 8 | unit[1];
    }

    Result<void> number() {
        if (peek() == '-') ++pos_;
        if (peek() == '0') {
            ++pos_;
        } else if (isDigit(peek())) {
            while (isDigit(peek()))
                ++pos_;
        } else {
            return unexpected();
        }
        if (peek() == '.') {
            ++pos_;
            if (!isDigit(peek())) return unexpected();
            while (isDigit(peek()))
                ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!isDigit(peek())) return unexpected();
            while (isDigit(peek()))
                ++pos_;
        }
        return Ok();
    }

    Result<void> literal(std::string_view word) {
        for (char c : word) {
            if (peek() != c) return unexpected();
            ++pos_;
        }
        return Ok();
    }

    // A scalar, or the opening of a container.
    Result<void> token() {
        switch (peek()) {
            case '"':
                return string();
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number();
        }
    }

    // Validates one value and returns its exact text.
    Result<std::string_view> value() {
        skipSpace();
        size_t start = pos_;
        std::vector<char> open;  // '{' or '['
        // Each step reads one value (scalar or container opening), then closings and commas.
        for (;;) {
            skipSpace();
            char c = peek();
            if (c == '{' || c == '[') {
                ++pos_;
                open.push_back(c);
                skipSpace();
                if (peek() == (c == '{' ? '}' : ']')) {
                    ++pos_;
                    open.pop_back();
                } else {
                    if (c == '{' && !readKey()) return unexpectedAfterKey();
                    continue;
                }
            } else if (auto r = token(); !r) {
                return Fail(std::move(r.error()));
            }
            // After a value: close containers or go on to the next element.
            for (;;) {
                if (open.empty()) return s_.substr(start, pos_ - start);
                skipSpace();
                char close = open.back() == '{' ? '}' : ']';
                if (peek() == close) {
                    ++pos_;
                    open.pop_back();
                    continue;
                }
                if (peek() == ',') {
                    ++pos_;
                    if (open.back() == '{' && !readKey()) return unexpectedAfterKey();
                    break;
                }
                return unexpected();
            }
        }
    }

    // Reads `"key" :` inside an object; keyError_ keeps the failure.
    bool readKey() {
        skipSpace();
        if (auto r = string(); !r) {
            keyError_ = std::move(r.error());
            return false;
        }
        skipSpace();
        if (auto r = expect(':'); !r) {
            keyError_ = std::move(r.error());
            return false;
        }
        return true;
    }
    std::unexpected<Error> unexpectedAfterKey() { return Fail(keyError_); }

    // A key's text without its quotes; escapes are rare in keys, so only then decode.
    static std::string decodeKey(std::string_view quoted) {
        std::string_view inner = quoted.substr(1, quoted.size() - 2);
        if (inner.find('\\') == std::string_view::npos) return std::string(inner);
        auto j = nlohmann::json::parse(quoted, nullptr, false);
        return j.is_string() ? j.get<std::string>() : std::string(inner);
    }

    std::string_view s_;
    size_t pos_ = 0;
    Error keyError_;
};

// The kind of a validated value text for an error text, told by its first character, so that
// a long list or object is never parsed to be named; a number as it was written, since one
// out of range does not parse.
std::string kindOf(std::string_view raw) {
    switch (raw.front()) {
        case '{':
            return "object";
        case '[':
            return "array";
        case '"':
            return "string";
        case 't':
        case 'f':
            return "bool";
        case 'n':
            return "null";
        default:
            return "number " + base::OutsideText(raw);
    }
}

// A scalar value text the scanner has already validated.
nlohmann::json parseValid(std::string_view raw) {
    return nlohmann::json::parse(raw, nullptr, false);
}

struct RPCError {
    std::int64_t Code = 0;
    std::string Message;
};

Result<RPCError> decodeError(std::string_view raw) {
    if (raw.front() != '{') return Failf("error: want an object, got {}", kindOf(raw));
    std::string_view code = "null", message = "null";
    Scanner sc(raw);
    auto r = sc.Members([&](const std::string& key, std::string_view v) -> Result<void> {
        if (key == "code") code = v;
        if (key == "message") message = v;
        return Ok();
    });
    if (!r) return Fail(std::move(r.error()));
    RPCError out;
    if (code != "null") {
        const bool number = code.front() == '-' || (code.front() >= '0' && code.front() <= '9');
        auto j = number ? parseValid(code) : nlohmann::json();
        bool fits = j.is_number_integer() &&
                    (!j.is_number_unsigned() || j.get<std::uint64_t>() <= INT64_MAX);
        if (!fits) return Failf("error.code: want an integer, got {}", kindOf(code));
        out.Code = j.get<std::int64_t>();
    }
    if (message != "null") {
        if (message.front() != '"')
            return Failf("error.message: want a string, got {}", kindOf(message));
        out.Message = parseValid(message).get<std::string>();
    }
    return out;
}

struct KindPhrase {
    std::string_view phrase;  // lower case
    const Error* kind;
};

// The texts of the common node implementations for the refusals callers act on.
const KindPhrase kKindPhrases[] = {
    {"already known", &ErrAlreadyKnown},
    {"already imported", &ErrAlreadyKnown},
    {"known transaction", &ErrAlreadyKnown},
    {"nonce too low", &ErrNonceTooLow},
    {"nonce is too low", &ErrNonceTooLow},
    {"replacement transaction underpriced", &ErrReplacementUnderpriced},
    {"replacement fee too low", &ErrReplacementUnderpriced},
    {"insufficient funds", &ErrInsufficientFunds},
};

const Error& kindOfAnswer(std::string_view message) {
    std::string text(message);
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const KindPhrase& k : kKindPhrases) {
        if (text.find(k.phrase) != std::string::npos) return *k.kind;
    }
    return ErrRPCAnswer;
}

// A failure without a readable answer, its text unchanged.
std::unexpected<Error> noAnswer(Error err) {
    std::string text = err.Message();
    return Fail(base::Join(std::move(text), {ErrNoAnswer, std::move(err)}));
}

// The call itself; outcome learns how it ended.
Result<std::string> jsonRpcCall(const Context& ctx,
                                const HttpClient& client,
                                const std::string& url,
                                std::string_view method,
                                const nlohmann::json& params,
                                RPCOutcome& outcome) {
    // The envelope's members in key order, written around the encoded method and params
    // rather than copying params into a new document.
    std::string body;
    body.reserve(256);
    body = R"({"id":1,"jsonrpc":"2.0","method":)";
    AppendJSONString(body, method);
    body += R"(,"params":)";
    AppendJSON(body, params);
    body += '}';
    auto resp = client.Post(ctx, url, "application/json", std::move(body));
    if (!resp) {
        outcome = TransportOutcome(resp.error());
        return noAnswer(std::move(resp.error()));
    }

    outcome = RPCOutcome::kBadAnswer;
    std::string_view result, error = "null";
    Scanner sc(resp->Body);
    auto scanned = sc.Members([&](const std::string& key, std::string_view raw) -> Result<void> {
        if (key == "result") result = raw;
        if (key == "error") error = raw;
        return Ok();
    });
    if (!scanned) return noAnswer(Wrap(std::move(scanned.error()), "rpc decode"));
    if (error != "null") {
        auto e = decodeError(error);
        if (!e) return noAnswer(Wrap(std::move(e.error()), "rpc decode"));
        outcome = RPCOutcome::kRPCError;
        return Fail(
            base::Join(fmt::format("rpc error {}: {}", e->Code, base::OutsideText(e->Message)),
                       {kindOfAnswer(e->Message)}));
    }
    outcome = RPCOutcome::kOK;
    return std::string(result);
}

}  // namespace

base::Result<std::string> JsonRpcCall(const base::Context& ctx,
                                      const HttpClient& client,
                                      const std::string& url,
                                      std::string_view method,
                                      const nlohmann::json& params) {
    RPCTimer timer(client.Observer(), method);
    RPCOutcome outcome = RPCOutcome::kUnreachable;
    auto result = jsonRpcCall(ctx, client, url, method, params, outcome);
    timer.Done(outcome);
    return result;
}

}  // namespace net
