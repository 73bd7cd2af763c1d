#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

// A count that only goes up. Inc is one relaxed atomic add.
class Counter {
public:
    void Inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

// A value that is set. Set is one relaxed atomic store.
class Gauge {
public:
    void Set(double v) { value_.store(v, std::memory_order_relaxed); }
    double Value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0};
};

// Observations counted into fixed buckets by their upper bounds, with their sum. Observe is
// two relaxed atomic adds and a search of the bounds.
class Histogram {
public:
    // bounds must be ascending and finite; the +Inf bucket is implied.
    explicit Histogram(const std::vector<double>& bounds);
    void Observe(double v);

    struct Snapshot {
        std::vector<std::uint64_t> Cumulative;  // one per bound, then +Inf (the count)
        double Sum = 0;
    };
    Snapshot Read() const;
    const std::vector<double>& Bounds() const { return bounds_; }

private:
    const std::vector<double>& bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // not cumulative; last is +Inf
    std::atomic<double> sum_{0};
};

namespace detail {

// One metric family: its name, help and labels, and the text of its samples.
class FamilyBase {
public:
    FamilyBase(std::string name,
               std::string help,
               std::string type,
               std::vector<std::string> labels);
    virtual ~FamilyBase() = default;
    // Appends the HELP and TYPE lines and every sample line.
    void Write(std::string& out) const;
    const std::string& Name() const { return name_; }

protected:
    // Appends the sample lines, children in ascending order of their label values.
    virtual void writeSamples(std::string& out) const = 0;
    const std::vector<std::string>& labels() const { return labels_; }

private:
    std::string name_, help_, type_;
    std::vector<std::string> labels_;
};

// "name{a="x",b="y"}", with extra appended as one more label (a histogram's le) when given.
void AppendSeries(std::string& out,
                  std::string_view name,
                  const std::vector<std::string>& labels,
                  const std::vector<std::string>& values,
                  std::string_view extraLabel = {},
                  std::string_view extraValue = {});
void AppendValue(std::string& out, double v);
void AppendValue(std::string& out, std::uint64_t v);

}  // namespace detail

// The children of a family, one per set of label values, made on first use and kept for the
// process's life. With() finds an existing child without a lock (children sit in a list that
// only grows); only the first use of a set of values takes the family's lock.
template <typename T>
class Family final : public detail::FamilyBase {
public:
    using Make = std::function<std::unique_ptr<T>()>;
    Family(std::string name,
           std::string help,
           std::string type,
           std::vector<std::string> labels,
           Make make)
        : FamilyBase(std::move(name), std::move(help), std::move(type), std::move(labels)),
          make_(std::move(make)) {}
    ~Family() override {
        for (Node* n = head_.load(std::memory_order_acquire); n != nullptr;) {
            Node* next = n->next;
            delete n;
            n = next;
        }
    }

    // The child for these label values, one per label name of the family, in their order.
    // A wrong number of values is a programming error and aborts.
    T& With(std::initializer_list<std::string_view> values) {
        return With(std::span<const std::string_view>(values.begin(), values.size()));
    }
    T& With(std::span<const std::string_view> values);

protected:
    void writeSamples(std::string& out) const override;

private:
    struct Node {
        std::vector<std::string> values;
        std::unique_ptr<T> metric;
        Node* next = nullptr;  // set before the node is published, never changed after
    };
    Node* find(std::span<const std::string_view> values) const;
    void checkArity(std::size_t n) const;

    Make make_;
    std::atomic<Node*> head_{nullptr};
    std::mutex mu_;  // taken to add a child
};

extern template class Family<Counter>;
extern template class Family<Gauge>;
extern template class Family<Histogram>;

// A set of metric families and the Prometheus text exposition of them. Families are made
// once, at start-up; names and label names that the format does not allow, a name used twice
// or a counter name without "_total" are programming errors and abort. Safe from any thread.
class Registry {
public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    Family<Counter>& NewCounter(std::string name,
                                std::string help,
                                std::vector<std::string> labels = {});
    Family<Gauge>& NewGauge(std::string name,
                            std::string help,
                            std::vector<std::string> labels = {});
    Family<Histogram>& NewHistogram(std::string name,
                                    std::string help,
                                    std::vector<double> bounds,
                                    std::vector<std::string> labels = {});
    // Families without labels whose one value is read at each scrape, on the scraping
    // thread; read must be quick and safe from it.
    void NewGaugeFunc(std::string name, std::string help, std::function<double()> read);
    void NewCounterFunc(std::string name, std::string help, std::function<double()> read);
    // A counter family of one label whose children and values are read at each scrape, as
    // (label value, value) pairs in the order to show; the same rules for read.
    using LabelledValues = std::vector<std::pair<std::string, double>>;
    void NewCounterFuncs(std::string name,
                         std::string help,
                         std::string label,
                         std::function<LabelledValues()> read);

    // Every family in the order of registration, in the text format of version 0.0.4.
    std::string Expose() const;

    // The Content-Type of Expose's text.
    static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

private:
    template <typename F>
    F& add(std::unique_ptr<F> family);

    mutable std::mutex mu_;
    std::vector<std::unique_ptr<detail::FamilyBase>> families_;
    std::vector<std::unique_ptr<std::vector<double>>> bounds_;  // histograms point into these
    mutable std::size_t lastSize_ = 4096;                       // the last exposition's length
};

}  // namespace metrics
