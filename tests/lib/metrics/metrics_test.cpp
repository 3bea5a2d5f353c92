// The registry and its exposition: what Prometheus's own checker accepts, the
// catalogue's naming rules, and a README reference that cannot drift from the
// catalogue or from the names the sources use.
#include "lib/metrics/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "lib/metrics/catalogue.h"
#include "support/readme_section.h"

namespace morvia::metrics {
namespace {

namespace fs = std::filesystem;

// Root for both the scan of src and the README check, fixed when the test is compiled.
const fs::path kSource = MORVIA_SOURCE_DIR;

// A path that cannot be opened gives an empty string rather than an error, so a caller sees a
// missing file as one without text.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs promtool on text; its exit status and what it said.
std::pair<int, std::string> promtoolCheck(const std::string& text) {
  // The process id keeps test processes that run side by side from sharing a file. Two calls
  // within one process reuse the same path.
  const fs::path file = fs::temp_directory_path() / ("exposition-" + std::to_string(::getpid()) + ".txt");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell below opens it.
  std::ofstream(file) << text;
  std::string out;
  // Joining stderr to stdout brings promtool's complaints, and the shell's own "not found", into
  // the text that is returned.
  FILE* p = ::popen(("promtool check metrics < " + file.string() + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int st = ::pclose(p);
  fs::remove(file);
  // pclose gives a wait status, not an exit code. A process ended by a signal has no exit code and
  // is reported as -1, like a failed popen.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// One sample of every catalogue metric, some with awkward label values.
void fillEverything(Collection& keep) {
  // Metrics with labels are gathered here and supplied by a collector at scrape, whatever their
  // type; those without labels are set directly in the registry.
  std::vector<std::string> collected;
  for (const auto& d : Catalogue()) {
    const auto names = d.LabelNames();
    if (d.type == Type::Histogram) {
      ASSERT_TRUE(names.empty()) << d.name;
      GetHistogram(d.name).Observe(0.02);
      GetHistogram(d.name).Observe(120);
    } else if (names.empty()) {
      if (d.type == Type::Counter) GetCounter(d.name).Inc(3);
      if (d.type == Type::Gauge) GetGauge(d.name).Set(1.5);
    } else {
      collected.emplace_back(d.name);
    }
  }
  // The list is captured by value because the collector runs during Exposition(), after this
  // function has returned. The Collection goes out through keep so that it outlives this call; the
  // caller has to hold it until the scrape is done.
  keep = Collection([collected](Sink& sink) {
    for (const auto& name : collected) {
      // One value for each declared label. The text holds a quote, a backslash and a newline, the
      // three characters the text format requires to be escaped in a label value.
      std::vector<std::string> labels(FindDefinition(name)->LabelNames().size(),
                                      "a \"quoted\"\\ value\nline");
      sink.Add(name, labels, 7);
    }
  });
}

TEST(Exposition, PromtoolAcceptsEveryMetricOfTheCatalogue) {
  Collection keep;
  fillEverything(keep);
  const std::string text = Exposition();
  for (const auto& d : Catalogue()) {
    // The space after the name keeps a metric from being found through a longer name that starts
    // with it.
    EXPECT_NE(text.find("# TYPE " + std::string(d.name) + " "), std::string::npos) << d.name;
    EXPECT_NE(text.find("# HELP " + std::string(d.name) + " "), std::string::npos) << d.name;
  }
  auto [status, said] = promtoolCheck(text);
  ASSERT_NE(status, -1);
  // Looked at before the exit status, so that a machine without promtool fails with the setup hint
  // instead of a bare status mismatch.
  if (said.find("not found") != std::string::npos)
    FAIL() << "promtool missing: scripts/setup.sh installs prometheus";
  EXPECT_EQ(status, 0) << said << "\n" << text;
  // Silence is required as well as success, so advice printed with a zero status fails the test
  // too.
  EXPECT_EQ(said, "") << text;
}

TEST(Exposition, HistogramBucketsAreCumulativeAndLabelsEscaped) {
  // The raw value is we"ird\map and a newline. It must come out on one line, with the quote and
  // backslash each preceded by a backslash and the newline written as backslash and n.
  Collection keep([](Sink& sink) { sink.Add("morvia_map_entries", {"we\"ird\\map\n"}, 3); });
  const std::string text = Exposition();
  EXPECT_NE(text.find("morvia_map_entries{map=\"we\\\"ird\\\\map\\n\"} 3\n"), std::string::npos) << text;

  Histogram& h = GetHistogram("morvia_report_duration_seconds");
  // The histogram belongs to the process and may hold observations from earlier tests, so the
  // checks on single buckets compare differences.
  const auto before = h.Counts();
  h.Observe(0.0005);  // first bucket
  h.Observe(0.3);     // 0.5
  h.Observe(1e9);     // only +Inf
  const auto after = h.Counts();
  // The extra entry is the overflow bucket, for values above the last bound.
  ASSERT_EQ(after.size(), h.Bounds().size() + 1);
  EXPECT_EQ(after.front() - before.front(), 1u);
  // Counts() is per bucket, while the exposition is cumulative. Were it cumulative too, the last
  // entry would have grown by 3 here, not by 1.
  EXPECT_EQ(after.back() - before.back(), 1u);
  std::smatch m;
  const std::string s = Exposition();
  ASSERT_TRUE(
      std::regex_search(s, m, std::regex(R"(morvia_report_duration_seconds_bucket\{le="0.5"\} (\d+))")));
  const uint64_t atHalf = std::stoull(m[1]);
  ASSERT_TRUE(
      std::regex_search(s, m, std::regex(R"(morvia_report_duration_seconds_bucket\{le="\+Inf"\} (\d+))")));
  const uint64_t all = std::stoull(m[1]);
  ASSERT_TRUE(std::regex_search(s, m, std::regex(R"(morvia_report_duration_seconds_count (\d+))")));
  EXPECT_EQ(std::stoull(m[1]), all);
  // The two cumulative lines differ by what lies above 0.5. Here 0.0005 and 0.3 are in both and
  // 1e9 is in +Inf alone. The equality needs that no observation, from this or an earlier test,
  // falls in a finite bucket above 0.5.
  EXPECT_EQ(all - atHalf, after.back());
}

// Metrics without labels exist from the start; one the worker computes at
// scrape must still be a single series (Prometheus keeps only one of two).
TEST(Exposition, ASeriesComputedAtScrapeIsShownOnce) {
  // 4096 is the collector's value, so expecting it also shows that the collected sample is the one
  // displayed.
  Collection keep([](Sink& sink) { sink.Add("morvia_worker_resident_memory_bytes", {}, 4096); });
  const std::string text = Exposition();
  const std::regex series(R"(\nmorvia_worker_resident_memory_bytes (\S+)\n)");
  std::vector<std::string> values;
  for (std::sregex_iterator it(text.begin(), text.end(), series), end; it != end; ++it)
    values.push_back((*it)[1]);
  EXPECT_EQ(values, std::vector<std::string>{"4096"}) << text;
}

TEST(Registry, CountersFromManyThreadsLoseNothing) {
  Counter& c = GetCounter("morvia_dropped_total", {"pack", "queue_full"});
  // The counter is shared by the process, so the test measures growth from here instead of
  // assuming zero.
  const uint64_t start = c.Value();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([] {
      // The lookup is repeated inside the loop, so the registry's search runs concurrently along
      // with the increment. Four threads of 100000 make the 400000 expected below.
      for (int i = 0; i < 100000; ++i) GetCounter("morvia_dropped_total", {"pack", "queue_full"}).Inc();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.Value() - start, 400000u);
  // Equal label values give the same object, so a reference obtained once keeps counting into the
  // same series.
  EXPECT_EQ(&c, &GetCounter("morvia_dropped_total", {"pack", "queue_full"}));
}

// EXPECT_DEATH runs its statement in a child process and matches the pattern against its stderr.
// The cases are an undeclared name, a counter requested as a gauge, and one label value for a
// metric that takes two.
TEST(Registry, NamesOutsideTheCatalogueAbort) {
  EXPECT_DEATH(GetCounter("morvia_not_declared_total"), "not in the catalogue");
  EXPECT_DEATH(GetGauge("morvia_reports_sent_total"), "another type");
  EXPECT_DEATH(GetCounter("morvia_dropped_total", {"pack"}), "label");
}

TEST(Catalogue, NamesFollowThePrometheusConventions) {
  std::set<std::string_view> seen;
  // regex_match must cover the whole string, so a metric name cannot end in an underscore and a
  // label cannot start with a digit.
  static const std::regex name("morvia_[a-z0-9_]+[a-z0-9]"), label("[a-z_][a-z0-9_]*");
  for (const auto& d : Catalogue()) {
    SCOPED_TRACE(std::string(d.name));
    EXPECT_TRUE(seen.insert(d.name).second) << "duplicate";
    EXPECT_TRUE(std::regex_match(std::string(d.name), name));
    const bool total = d.name.ends_with("_total");
    // Comparing two booleans checks both directions: a counter without the suffix fails, and so
    // does a gauge or histogram with it. The bucket check below works the same way.
    EXPECT_EQ(total, d.type == Type::Counter) << "counters and only counters end in _total";
    EXPECT_EQ(!d.buckets.empty(), d.type == Type::Histogram);
    for (auto l : d.LabelNames()) EXPECT_TRUE(std::regex_match(std::string(l), label)) << l;
    EXPECT_FALSE(d.help.empty());
  }
}

// Every metric name the sources use is declared with the type they use it
// as, and every declared metric is updated somewhere.
TEST(Catalogue, SourcesAndCatalogueAgree) {
  // Group 1 is the accessor and group 2 the name. The name must be a string literal as first
  // argument, though the call may wrap after the parenthesis; a name held in a variable is not
  // seen.
  static const std::regex use(
      R"re(\b(GetCounter|GetGauge|GetHistogram|GaugeSum|Add)\(\s*"(morvia_[a-z0-9_]+)")re");
  std::set<std::string> used;
  for (const auto& e : fs::recursive_directory_iterator(kSource / "src")) {
    if (e.path().extension() != ".cpp" && e.path().extension() != ".h") continue;
    // Skips files lying directly in a directory named metrics, so names that appear there do not
    // count as use.
    if (e.path().parent_path().filename() == "metrics") continue;
    const std::string text = readFile(e.path());
    for (std::sregex_iterator it(text.begin(), text.end(), use), end; it != end; ++it) {
      const std::string call = (*it)[1], metric = (*it)[2];
      const Definition* d = FindDefinition(metric);
      // Must stop the test here, since d is dereferenced just below.
      ASSERT_NE(d, nullptr) << metric << " (" << e.path().filename() << ") is not in the catalogue";
      // Add serves more than one type, so it takes the declared type and cannot disagree. GetGauge
      // and GaugeSum both fall through to Gauge.
      const Type want = call == "GetCounter"     ? Type::Counter
                        : call == "GetHistogram" ? Type::Histogram
                        : call == "Add"          ? d->type
                                                 : Type::Gauge;
      EXPECT_EQ(d->type, want) << metric << " used through " << call;
      used.insert(metric);
    }
  }
  for (const auto& d : Catalogue())
    EXPECT_TRUE(used.count(std::string(d.name))) << d.name << " is never updated";
}

TEST(Catalogue, ReadmeCarriesTheRenderedTable) {
  testsupport::ExpectReadmeSection(kSource / "README.md", "<!-- metrics:begin -->\n", "<!-- metrics:end -->",
                                   CatalogueMarkdown(), "ctest -R Catalogue");
}

}  // namespace
}  // namespace morvia::metrics
