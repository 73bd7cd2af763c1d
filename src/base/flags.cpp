#include "base/flags.h"

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "base/numbers.h"

namespace base {
namespace {

// The platform's boolean spellings.
std::optional<bool> parseBool(std::string_view s) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (s == t) return true;
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (s == f) return false;
    }
    return std::nullopt;
}

}  // namespace

const Error ErrHelp = Error::Sentinel("flag: help requested");

void FlagSet::add(std::string name, Kind kind, void* target, std::string usage) {
    std::string def;
    switch (kind) {
        case Kind::kString:
            def = *static_cast<std::string*>(target);
            break;
        case Kind::kBool:
            def = *static_cast<bool*>(target) ? "true" : "false";
            break;
        case Kind::kUint:
            def = std::to_string(*static_cast<std::uint64_t*>(target));
            break;
        case Kind::kDuration:
            def = FormatDuration(*static_cast<Duration*>(target));
            break;
    }
    if (find(name) != nullptr) Panic(fmt::format("flag redefined: {}", name));
    flags_.push_back({std::move(name), kind, target, std::move(usage), std::move(def)});
}

void FlagSet::String(std::string name, std::string* target, std::string usage) {
    add(std::move(name), Kind::kString, target, std::move(usage));
}
void FlagSet::Bool(std::string name, bool* target, std::string usage) {
    add(std::move(name), Kind::kBool, target, std::move(usage));
}
void FlagSet::Uint64(std::string name, std::uint64_t* target, std::string usage) {
    add(std::move(name), Kind::kUint, target, std::move(usage));
}
void FlagSet::DurationFlag(std::string name, Duration* target, std::string usage) {
    add(std::move(name), Kind::kDuration, target, std::move(usage));
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
    for (const Flag& f : flags_) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

Result<void> FlagSet::set(const Flag& flag, std::string_view value, bool bareBool) {
    switch (flag.kind) {
        case Kind::kString:
            *static_cast<std::string*>(flag.target) = std::string(value);
            return Ok();
        case Kind::kBool: {
            if (bareBool) {
                *static_cast<bool*>(flag.target) = true;
                return Ok();
            }
            auto b = parseBool(value);
            if (!b) {
                return Failf("invalid boolean value {} for -{}: parse error", Quote(value),
                             flag.name);
            }
            *static_cast<bool*>(flag.target) = *b;
            return Ok();
        }
        case Kind::kUint: {
            auto v = ParseUint64Prefixed(value);
            if (!v) {
                return Failf("invalid value {} for flag -{}: {}", Quote(value), flag.name,
                             v.error().Is(ErrRange) ? ErrRange.Message() : "parse error");
            }
            *static_cast<std::uint64_t*>(flag.target) = *v;
            return Ok();
        }
        case Kind::kDuration: {
            auto d = ParseDuration(value);
            if (!d) {
                return Failf("invalid value {} for flag -{}: parse error", Quote(value), flag.name);
            }
            *static_cast<Duration*>(flag.target) = *d;
            return Ok();
        }
    }
    return Ok();
}

Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) {
    given_.clear();
    std::size_t i = 0;
    while (i < args.size()) {
        std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag ends parsing
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {  // "--" ends parsing and is consumed
                ++i;
                break;
            }
        }
        std::string_view body = arg.substr(dashes);
        if (body.empty() || body[0] == '-' || body[0] == '=') {
            return Failf("bad flag syntax: {}", arg);
        }
        ++i;
        std::string_view name = body;
        std::string_view value;
        bool hasValue = false;
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
            hasValue = true;
        }
        const Flag* flag = find(name);
        if (flag == nullptr) {
            if (name == "help" || name == "h") return Fail(ErrHelp);
            return Failf("flag provided but not defined: -{}", name);
        }
        given_.push_back(flag->name);
        if (flag->kind == Kind::kBool) {
            auto r = set(*flag, value, !hasValue);
            if (!r) return Fail(std::move(r.error()));
            continue;
        }
        if (!hasValue) {
            if (i >= args.size()) return Failf("flag needs an argument: -{}", name);
            value = args[i++];
        }
        auto r = set(*flag, value, false);
        if (!r) return Fail(std::move(r.error()));
    }
    return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

bool FlagSet::Given(std::string_view name) const {
    return std::find(given_.begin(), given_.end(), name) != given_.end();
}

std::string FlagSet::Usage() const {
    std::string out = fmt::format("Usage of {}:\n", program_);
    for (const Flag& f : flags_) {
        std::string line = "  -" + f.name;
        switch (f.kind) {
            case Kind::kString:
                line += " string";
                break;
            case Kind::kUint:
                line += " uint";
                break;
            case Kind::kDuration:
                line += " duration";
                break;
            case Kind::kBool:
                break;
        }
        line += line.size() <= 4 ? "\t" : "\n    \t";
        line += f.usage;
        bool zero = f.defaultText.empty() || f.defaultText == "false" || f.defaultText == "0" ||
                    f.defaultText == "0s";
        if (!zero) {
            line += f.kind == Kind::kString ? fmt::format(" (default {})", Quote(f.defaultText))
                                            : fmt::format(" (default {})", f.defaultText);
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace base
