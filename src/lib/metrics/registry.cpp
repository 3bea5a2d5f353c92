/*
 * Keeps the live metric instances and writes them out as Prometheus text. The registry holds one
 * Family per catalogue entry; the Get functions find the family by name and return the instance
 * for the label values, creating it on first request. Updates then go straight to the instance's
 * atomics without a lock. Exposition first runs the registered collectors into a CollectingSink
 * and then renders the families in catalogue order, where a collected sample replaces an instance
 * with the same labels. A name, type or label count that disagrees with the catalogue ends the
 * process.
 */
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "lib/metrics/catalogue.h"
#include "lib/metrics/metrics.h"

namespace morvia::metrics {
namespace {

using Labels = std::vector<std::string>;

// One catalogue entry with its instances, keyed by label values. Only the map that fits the
// entry's type is filled. The mutex guards the maps and not the values, which are atomic.
// Instances sit behind unique_ptr and are not erased, so a reference stays good after the lock is
// released and while the map grows.
struct Family {
  const Definition* def = nullptr;
  std::mutex mu;
  std::map<Labels, std::unique_ptr<Counter>> counters;
  std::map<Labels, std::unique_ptr<Gauge>> gauges;
  std::map<Labels, std::unique_ptr<Histogram>> histograms;
};

// The views need not end in a null character, so each is printed with an explicit length, which
// printf takes as an int.
[[noreturn]] void fault(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "metrics: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

class Registry {
 public:
  // Pairs family i with catalogue entry i. The list keeps its size and def pointers from here on,
  // which is why find can read them without a lock.
  Registry() : families_(Catalogue().size()) {
    for (std::size_t i = 0; i < families_.size(); ++i) {
      Family& f = families_[i];
      f.def = &Catalogue()[i];
      // Metrics without labels show from the start (a counter at 0 is news too).
      if (f.def->labels.empty()) {
        switch (f.def->type) {
          case Type::Counter:
            // The empty key is also what get builds for a call without label values, so such a
            // call returns this same instance.
            f.counters.emplace(Labels{}, std::make_unique<Counter>());
            break;
          case Type::Gauge:
            f.gauges.emplace(Labels{}, std::make_unique<Gauge>());
            break;
          case Type::Histogram:
            f.histograms.emplace(Labels{}, std::make_unique<Histogram>(f.def->buckets));
            break;
        }
      }
    }
  }

  // labelCount < 0: any.
  Family& find(std::string_view name, Type type, long labelCount) {
    // The name is matched first, so a wrong type or label count is reported as such and not as an
    // unknown name. GaugeSum passes -1 to skip the count check.
    for (Family& f : families_) {
      if (f.def->name != name) continue;
      if (f.def->type != type) fault("used with another type", name);
      if (labelCount >= 0 && f.def->LabelNames().size() != static_cast<std::size_t>(labelCount))
        fault("wrong number of label values", name);
      return f;
    }
    fault("not in the catalogue", name);
  }

  // The slot argument picks the map that belongs to M, and make runs only when the key is new.
  // Only the number of label values is checked: {"session", "map_full"} and {"map_full",
  // "session"} would be two separate series. Each call scans the families and takes a lock, so
  // frequent callers should keep the reference.
  template <class M, class Make>
  M& get(std::map<Labels, std::unique_ptr<M>> Family::*slot, std::string_view name, Type type,
         LabelValues values, Make make) {
    Family& f = find(name, type, static_cast<long>(values.size()));
    Labels key(values.begin(), values.end());
    // Held across both the search and the insertion, so two threads asking for the same new labels
    // get one instance.
    std::lock_guard g(f.mu);
    auto& m = f.*slot;
    auto it = m.find(key);
    if (it == m.end()) it = m.emplace(std::move(key), make(f)).first;
    return *it->second;
  }

  std::deque<Family>& families() { return families_; }

  // Guards collectors and nextId, and is held for as long as the collectors run.
  std::mutex collectorsMu;
  std::map<uint64_t, CollectFn> collectors;
  // Starts at 1 because id 0 marks a Collection that holds no registration.
  uint64_t nextId = 1;

 private:
  std::deque<Family> families_;
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every static user
  return *r;
}

// Spells the special values as the Prometheus format expects them, where fmt would write "nan" and
// "inf". Whole numbers lose their fraction, so 10.0 becomes "10", while 0.25 stays "0.25".
std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{:.0f}", v);
  return fmt::format("{}", v);
}

// Appends to out. Label values stand in double quotes and need those escaped too; help texts do
// not, so they pass false for quotes.
void escapeInto(std::string& out, std::string_view s, bool quotes) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// The name map with the value x gives {map="x"}, and with the extra pair le and 0.5 it gives
// {map="x",le="0.5"}. With neither names nor an extra pair the result is empty, without braces.
// There must be a value for each name, which get and CollectingSink check beforehand. The extra
// value is not escaped.
std::string labelText(const std::vector<std::string_view>& names, const Labels& values,
                      std::string_view extraName = {}, std::string_view extraValue = {}) {
  if (names.empty() && extraName.empty()) return "";
  std::string out = "{";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += names[i];
    out += "=\"";
    escapeInto(out, values[i], true);
    out += '"';
  }
  if (!extraName.empty()) {
    if (!names.empty()) out += ',';
    out += fmt::format("{}=\"{}\"", extraName, extraValue);
  }
  return out + "}";
}

// Gathers the collectors' samples by metric name for one scrape. Histograms are refused because a
// sample carries a single number.
class CollectingSink final : public Sink {
 public:
  void Add(std::string_view name, std::vector<std::string> labels, double value) override {
    const Definition* d = FindDefinition(name);
    if (!d || d->type == Type::Histogram || d->LabelNames().size() != labels.size()) {
      fault("collected sample does not match the catalogue", name);
    }
    samples[std::string(name)].emplace_back(std::move(labels), value);
  }
  // The transparent comparison lets Exposition search with a string_view without building a
  // string.
  std::map<std::string, std::vector<std::pair<Labels, double>>, std::less<>> samples;
};

// Builds the sample lines first and the HELP and TYPE lines after, so that a family without
// samples prints nothing at all. A null collected means that no collector supplied this metric.
void renderFamily(std::string& out, Family& f, const std::vector<std::pair<Labels, double>>* collected) {
  const auto names = f.def->LabelNames();
  // A series computed at scrape replaces the instance made up front for a
  // metric without labels: one series, one value.
  const auto computed = [collected](const Labels& labels) {
    if (!collected) return false;
    for (const auto& [l, v] : *collected)
      if (l == labels) return true;
    return false;
  };
  std::string body;
  {
    std::lock_guard g(f.mu);
    for (const auto& [labels, c] : f.counters)
      if (!computed(labels))
        body += fmt::format("{}{} {}\n", f.def->name, labelText(names, labels), c->Value());
    for (const auto& [labels, gauge] : f.gauges)
      if (!computed(labels))
        body += fmt::format("{}{} {}\n", f.def->name, labelText(names, labels), formatValue(gauge->Value()));
    for (const auto& [labels, h] : f.histograms) {
      const auto counts = h->Counts();
      uint64_t cumulative = 0;
      for (std::size_t i = 0; i < counts.size(); ++i) {
        // Stored counts are per bucket, but the format wants running totals: 2, 3 and 1 are
        // written as 2, 5 and 6.
        cumulative += counts[i];
        // There is one more count than there are bounds, and that last one is the +Inf bucket.
        const std::string le = i < h->Bounds().size() ? formatValue(h->Bounds()[i]) : "+Inf";
        body += fmt::format("{}_bucket{} {}\n", f.def->name, labelText(names, labels, "le", le), cumulative);
      }
      body += fmt::format("{}_sum{} {}\n", f.def->name, labelText(names, labels), formatValue(h->Sum()));
      // The count is the +Inf bucket, so a scrape during an observation stays consistent.
      body += fmt::format("{}_count{} {}\n", f.def->name, labelText(names, labels), cumulative);
    }
  }
  if (collected) {
    for (const auto& [labels, v] : *collected)
      body += fmt::format("{}{} {}\n", f.def->name, labelText(names, labels), formatValue(v));
  }
  if (body.empty()) return;
  out += fmt::format("# HELP {} ", f.def->name);
  escapeInto(out, f.def->help, false);
  out += fmt::format("\n# TYPE {} {}\n", f.def->name,
                     f.def->type == Type::Counter ? "counter"
                     : f.def->type == Type::Gauge ? "gauge"
                                                  : "histogram");
  out += body;
}

}  // namespace

// Keeps the span without copying the bounds, so they must outlive the histogram. Atomics cannot be
// moved, so the counts get their final size here.
Histogram::Histogram(std::span<const double> bounds) : bounds_(bounds), counts_(bounds.size() + 1) {}

void Histogram::Observe(double v) {
  std::size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

std::vector<uint64_t> Histogram::Counts() const {
  std::vector<uint64_t> out(counts_.size());
  for (std::size_t i = 0; i < counts_.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

Counter& GetCounter(std::string_view name, LabelValues labels) {
  return registry().get(&Family::counters, name, Type::Counter, labels,
                        [](Family&) { return std::make_unique<Counter>(); });
}

Gauge& GetGauge(std::string_view name, LabelValues labels) {
  return registry().get(&Family::gauges, name, Type::Gauge, labels,
                        [](Family&) { return std::make_unique<Gauge>(); });
}

Histogram& GetHistogram(std::string_view name, LabelValues labels) {
  return registry().get(&Family::histograms, name, Type::Histogram, labels,
                        [](Family& f) { return std::make_unique<Histogram>(f.def->buckets); });
}

// Adds up only the instances held in the registry; samples that collectors supply at scrape time
// are not included.
double GaugeSum(std::string_view name) {
  Family& f = registry().find(name, Type::Gauge, -1);
  std::lock_guard g(f.mu);
  double sum = 0;
  for (const auto& [labels, gauge] : f.gauges) sum += gauge->Value();
  return sum;
}

// A scrape may call fn as soon as the lock is released, so whatever it captures must be ready
// before this.
Collection::Collection(CollectFn fn) {
  Registry& r = registry();
  std::lock_guard g(r.collectorsMu);
  id_ = r.nextId++;
  r.collectors.emplace(id_, std::move(fn));
}

// Drops the current registration first, then takes over the other id and clears it there, so that
// only one object removes it. Without the self check, a self-move would remove the registration.
Collection& Collection::operator=(Collection&& o) noexcept {
  if (this != &o) {
    Reset();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Collection::Reset() {
  if (!id_) return;
  Registry& r = registry();
  // Exposition holds this mutex while collectors run, so once Reset returns, fn is no longer
  // running and what it refers to may be destroyed. A collector must not call this itself, as it
  // would wait for its own scrape.
  std::lock_guard g(r.collectorsMu);
  r.collectors.erase(id_);
  id_ = 0;
}

std::string Exposition() {
  Registry& r = registry();
  CollectingSink sink;
  {
    // No family lock is held here, so a collector may call the Get functions, but it must not
    // create a Collection.
    std::lock_guard g(r.collectorsMu);
    for (auto& [id, fn] : r.collectors) fn(sink);
  }
  std::string out;
  for (Family& f : r.families()) {
    auto it = sink.samples.find(f.def->name);
    renderFamily(out, f, it == sink.samples.end() ? nullptr : &it->second);
  }
  return out;
}

}  // namespace morvia::metrics
