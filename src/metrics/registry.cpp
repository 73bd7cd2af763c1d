#include "metrics/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <type_traits>

#include "base/log.h"

namespace metrics {
namespace {

bool nameChar(char c, bool first, bool colon) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
    if (colon && c == ':') return true;
    return !first && c >= '0' && c <= '9';
}

bool validName(std::string_view name, bool colon) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (!nameChar(name[i], i == 0, colon)) return false;
    }
    return true;
}

void checkLabels(const std::string& family, const std::vector<std::string>& labels) {
    for (const auto& l : labels) {
        if (!validName(l, false) || l.starts_with("__") || l == "le") {
            base::Panic(fmt::format("metrics: family {}: invalid label name {}", family, l));
        }
    }
}

// HELP text escapes backslash and line feed; label values also the double quote.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (quote && c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

template <typename T>
void writeChild(std::string& out,
                const std::string& name,
                const std::vector<std::string>& labels,
                const std::vector<std::string>& values,
                const T& metric) {
    detail::AppendSeries(out, name, labels, values);
    out += ' ';
    detail::AppendValue(out, metric.Value());
    out += '\n';
}

void writeChild(std::string& out,
                const std::string& name,
                const std::vector<std::string>& labels,
                const std::vector<std::string>& values,
                const Histogram& h,
                const std::vector<double>& bounds) {
    Histogram::Snapshot snap = h.Read();
    const std::string bucket = name + "_bucket";
    std::string le;
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
        le.clear();
        if (i < bounds.size()) {
            detail::AppendValue(le, bounds[i]);
        } else {
            le = "+Inf";
        }
        detail::AppendSeries(out, bucket, labels, values, "le", le);
        out += ' ';
        detail::AppendValue(out, snap.Cumulative[i]);
        out += '\n';
    }
    detail::AppendSeries(out, name + "_sum", labels, values);
    out += ' ';
    detail::AppendValue(out, snap.Sum);
    out += '\n';
    detail::AppendSeries(out, name + "_count", labels, values);
    out += ' ';
    detail::AppendValue(out, snap.Cumulative.back());
    out += '\n';
}

// A family of one value read at scrape time.
class FuncFamily final : public detail::FamilyBase {
public:
    FuncFamily(std::string name, std::string help, std::string type, std::function<double()> read)
        : FamilyBase(std::move(name), std::move(help), std::move(type), {}),
          read_(std::move(read)) {}

protected:
    void writeSamples(std::string& out) const override {
        out += Name();
        out += ' ';
        detail::AppendValue(out, read_());
        out += '\n';
    }

private:
    std::function<double()> read_;
};

// A family of one label whose children are read at each scrape.
class LabelledFuncFamily final : public detail::FamilyBase {
public:
    LabelledFuncFamily(std::string name,
                       std::string help,
                       std::string type,
                       std::string label,
                       std::function<Registry::LabelledValues()> read)
        : FamilyBase(std::move(name), std::move(help), std::move(type), {std::move(label)}),
          read_(std::move(read)) {}

protected:
    void writeSamples(std::string& out) const override {
        for (const auto& [value, v] : read_()) {
            detail::AppendSeries(out, Name(), labels(), {value});
            out += ' ';
            detail::AppendValue(out, v);
            out += '\n';
        }
    }

private:
    std::function<Registry::LabelledValues()> read_;
};

}  // namespace

Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), buckets_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
    for (std::size_t i = 0; i <= bounds.size(); ++i)
        buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
    auto at = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
    buckets_[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
    Snapshot s;
    s.Cumulative.resize(bounds_.size() + 1);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
        total += buckets_[i].load(std::memory_order_relaxed);
        s.Cumulative[i] = total;
    }
    s.Sum = sum_.load(std::memory_order_relaxed);
    return s;
}

namespace detail {

FamilyBase::FamilyBase(std::string name,
                       std::string help,
                       std::string type,
                       std::vector<std::string> labels)
    : name_(std::move(name)),
      help_(std::move(help)),
      type_(std::move(type)),
      labels_(std::move(labels)) {
    if (!validName(name_, true)) base::Panic("metrics: invalid metric name " + name_);
    checkLabels(name_, labels_);
}

void FamilyBase::Write(std::string& out) const {
    out += "# HELP ";
    out += name_;
    out += ' ';
    appendEscaped(out, help_, false);
    out += "\n# TYPE ";
    out += name_;
    out += ' ';
    out += type_;
    out += '\n';
    writeSamples(out);
}

void AppendSeries(std::string& out,
                  std::string_view name,
                  const std::vector<std::string>& labels,
                  const std::vector<std::string>& values,
                  std::string_view extraLabel,
                  std::string_view extraValue) {
    out += name;
    if (labels.empty() && extraLabel.empty()) return;
    out += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i != 0) out += ',';
        out += labels[i];
        out += "=\"";
        appendEscaped(out, values[i], true);
        out += '"';
    }
    if (!extraLabel.empty()) {
        if (!labels.empty()) out += ',';
        out += extraLabel;
        out += "=\"";
        out += extraValue;
        out += '"';
    }
    out += '}';
}

void AppendValue(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
        return;
    }
    // Whole numbers as integers, others in the shortest text that reads back the same.
    constexpr double kExact = 9007199254740992.0;  // 2^53
    if (v == std::floor(v) && std::fabs(v) < kExact) {
        fmt::format_to(std::back_inserter(out), "{}", static_cast<std::int64_t>(v));
        return;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void AppendValue(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace detail

template <typename T>
typename Family<T>::Node* Family<T>::find(std::span<const std::string_view> values) const {
    for (Node* n = head_.load(std::memory_order_acquire); n != nullptr; n = n->next) {
        if (std::equal(n->values.begin(), n->values.end(), values.begin(), values.end())) return n;
    }
    return nullptr;
}

template <typename T>
void Family<T>::checkArity(std::size_t n) const {
    if (n != labels().size()) {
        base::Panic(fmt::format("metrics: family {} has {} labels, given {} values", Name(),
                                labels().size(), n));
    }
}

template <typename T>
T& Family<T>::With(std::span<const std::string_view> values) {
    if (Node* n = find(values)) return *n->metric;
    checkArity(values.size());
    std::lock_guard lock(mu_);
    if (Node* n = find(values)) return *n->metric;
    auto* node = new Node{std::vector<std::string>(values.begin(), values.end()), make_(),
                          head_.load(std::memory_order_relaxed)};
    head_.store(node, std::memory_order_release);
    return *node->metric;
}

template <typename T>
void Family<T>::writeSamples(std::string& out) const {
    std::vector<const Node*> nodes;
    for (const Node* n = head_.load(std::memory_order_acquire); n != nullptr; n = n->next)
        nodes.push_back(n);
    std::sort(nodes.begin(), nodes.end(),
              [](const Node* a, const Node* b) { return a->values < b->values; });
    for (const Node* n : nodes) {
        if constexpr (std::is_same_v<T, Histogram>) {
            writeChild(out, Name(), labels(), n->values, *n->metric, n->metric->Bounds());
        } else {
            writeChild(out, Name(), labels(), n->values, *n->metric);
        }
    }
}

template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

template <typename F>
F& Registry::add(std::unique_ptr<F> family) {
    std::lock_guard lock(mu_);
    for (const auto& f : families_) {
        if (f->Name() == family->Name())
            base::Panic("metrics: family registered twice: " + f->Name());
    }
    F& ref = *family;
    families_.push_back(std::move(family));
    return ref;
}

Family<Counter>& Registry::NewCounter(std::string name,
                                      std::string help,
                                      std::vector<std::string> labels) {
    if (!name.ends_with("_total")) base::Panic("metrics: counter name without _total: " + name);
    return add(std::make_unique<Family<Counter>>(std::move(name), std::move(help), "counter",
                                                 std::move(labels),
                                                 [] { return std::make_unique<Counter>(); }));
}

Family<Gauge>& Registry::NewGauge(std::string name,
                                  std::string help,
                                  std::vector<std::string> labels) {
    return add(std::make_unique<Family<Gauge>>(std::move(name), std::move(help), "gauge",
                                               std::move(labels),
                                               [] { return std::make_unique<Gauge>(); }));
}

Family<Histogram>& Registry::NewHistogram(std::string name,
                                          std::string help,
                                          std::vector<double> bounds,
                                          std::vector<std::string> labels) {
    if (bounds.empty() || !std::is_sorted(bounds.begin(), bounds.end()) ||
        std::adjacent_find(bounds.begin(), bounds.end()) != bounds.end() ||
        !std::all_of(bounds.begin(), bounds.end(), [](double b) { return std::isfinite(b); })) {
        base::Panic("metrics: histogram bounds must be finite and ascending: " + name);
    }
    const std::vector<double>* kept;
    {
        std::lock_guard lock(mu_);
        bounds_.push_back(std::make_unique<std::vector<double>>(std::move(bounds)));
        kept = bounds_.back().get();
    }
    return add(std::make_unique<Family<Histogram>>(
        std::move(name), std::move(help), "histogram", std::move(labels),
        [kept] { return std::make_unique<Histogram>(*kept); }));
}

void Registry::NewGaugeFunc(std::string name, std::string help, std::function<double()> read) {
    add(std::make_unique<FuncFamily>(std::move(name), std::move(help), "gauge", std::move(read)));
}

void Registry::NewCounterFunc(std::string name, std::string help, std::function<double()> read) {
    if (!name.ends_with("_total")) base::Panic("metrics: counter name without _total: " + name);
    add(std::make_unique<FuncFamily>(std::move(name), std::move(help), "counter", std::move(read)));
}

void Registry::NewCounterFuncs(std::string name,
                               std::string help,
                               std::string label,
                               std::function<LabelledValues()> read) {
    if (!name.ends_with("_total")) base::Panic("metrics: counter name without _total: " + name);
    checkLabels(name, {label});
    add(std::make_unique<LabelledFuncFamily>(std::move(name), std::move(help), "counter",
                                             std::move(label), std::move(read)));
}

std::string Registry::Expose() const {
    std::lock_guard lock(mu_);
    std::string out;
    out.reserve(lastSize_ + lastSize_ / 8);
    for (const auto& f : families_)
        f->Write(out);
    lastSize_ = out.size();
    return out;
}

}  // namespace metrics
