// The agent's own metrics: counters, gauges and histograms that any layer
// updates with one atomic operation, and gauges computed when scraped. Every
// metric is declared once in the catalogue (catalogue.cpp); a name outside it
// is a programming fault and aborts at first use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvia::metrics {

class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double d) { v_.fetch_add(d, std::memory_order_relaxed); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds);
  void Observe(double v);
  std::span<const double> Bounds() const { return bounds_; }
  // Per-bucket (not cumulative) counts, the last one past every bound.
  std::vector<uint64_t> Counts() const;
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::span<const double> bounds_;
  std::vector<std::atomic<uint64_t>> counts_;
  std::atomic<double> sum_{0};
};

using LabelValues = std::initializer_list<std::string_view>;

// The instance of a catalogue metric with the given label values (in the
// catalogue's label order). References stay valid for the life of the
// process: callers on hot paths keep them.
Counter& GetCounter(std::string_view name, LabelValues labels = {});
Gauge& GetGauge(std::string_view name, LabelValues labels = {});
Histogram& GetHistogram(std::string_view name, LabelValues labels = {});
// Sum of every instance of a gauge (all label values).
double GaugeSum(std::string_view name);

// Gauges and counters whose values are read when scraped (kernel maps,
// /proc): a collector adds samples of catalogue metrics to the sink.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Add(std::string_view name, std::vector<std::string> labels, double value) = 0;
};
using CollectFn = std::function<void(Sink&)>;

// Registration of a collector; removing it waits for a scrape in progress.
class Collection {
 public:
  Collection() = default;
  explicit Collection(CollectFn fn);
  Collection(Collection&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  Collection& operator=(Collection&& o) noexcept;
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;
  ~Collection() { Reset(); }
  void Reset();

 private:
  uint64_t id_ = 0;
};

// Every metric in the Prometheus text exposition format (version 0.0.4).
std::string Exposition();
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace morvia::metrics
