// The configuration reference cannot drift from the code: every key a lookup
// in the sources names is in the table with the default the lookup uses, every
// table key is read somewhere, and the README carries the table as rendered.
// MORVIA_UPDATE_DOCS=1 rewrites the README's table instead of failing.
#include "npm/config_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "lib/config/config.h"
#include "support/readme_section.h"
#include "traceroute/trace_opt.h"

namespace morvia::npm {
namespace {

namespace fs = std::filesystem;

// The source root is compiled in as a macro, so the checks read the source tree whatever the
// working directory is.
const fs::path kSource = MORVIA_SOURCE_DIR;
constexpr std::string_view kBegin = "<!-- config-keys:begin -->\n";
constexpr std::string_view kEnd = "<!-- config-keys:end -->";

// A file that cannot be opened yields an empty string and no error.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One configuration read found in the sources. The default is kept as source text, so a string
// default still has its quotes.
struct Lookup {
  std::string file, key, def;
};

// Literal lookups such as GetInt("traceTopN", 5) in our sources.
std::vector<Lookup> literalLookups() {
  // The first group is the key and the second is the text up to the next closing parenthesis:
  // GetInt("traceTopN", 5) gives traceTopN and 5. With no second argument the default is empty.
  // Only keys written as literals are found.
  static const std::regex call(
      R"re(\bGet(?:Value|ValueDef|Int|Long|Float|Boolean)\("([A-Za-z0-9_.]+)"(?:,\s*([^)]*))?\))re");
  std::vector<Lookup> out;
  for (const auto& e : fs::recursive_directory_iterator(kSource / "src")) {
    // The table's own file is left out, since it names keys without reading them as settings.
    if (e.path().extension() != ".cpp" || e.path().filename() == "config_keys.cpp") continue;
    // The iterator refers into this string, so it has to be a named variable that outlives the
    // loop.
    const std::string text = readFile(e.path());
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it)
      out.push_back({e.path().lexically_relative(kSource).string(), (*it)[1], (*it)[2]});
  }
  return out;
}

std::string normalDefault(std::string d) {
  // Strips one pair of quotes, so "abc" becomes abc and "" becomes empty. The length test keeps a
  // lone quote character from counting as both ends.
  if (d.size() >= 2 && d.front() == '"' && d.back() == '"') d = d.substr(1, d.size() - 2);
  return d;
}

TEST(ConfigKeys, EveryLookupInTheSourcesIsInTheTableWithItsDefault) {
  const auto lookups = literalLookups();
  // Guards against an empty pass: if the pattern or the directory stopped matching, the loop below
  // would have nothing to check.
  ASSERT_GT(lookups.size(), 10u);
  for (const auto& l : lookups) {
    const ConfigKey* k = FindConfigKey(l.key);
    ASSERT_NE(k, nullptr) << l.key << " (read in " << l.file << ") is missing from the configuration table";
    // Defaults written as literals must agree; named ones are checked by effect below.
    static const std::regex literal(R"re(-?[0-9.]+|true|false|"[^"]*")re");
    // The whole default must be a literal. A missing one is empty text, does not match and is not
    // compared, while an explicit "" matches and requires an empty default in the table.
    if (std::regex_match(l.def, literal)) {
      // The comparison is by text, so 5 and 5.0 count as different.
      EXPECT_EQ(normalDefault(l.def), k->def) << l.key << " in " << l.file;
    }
  }
}

TEST(ConfigKeys, EveryTableKeyIsReadByTheAgentAndTypesAreSound) {
  // Gathers the agent's sources without the table's file; otherwise each key would be found in its
  // own definition.
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(kSource / "src"))
    if (e.path().extension() == ".cpp" && e.path().filename() != "config_keys.cpp") all += readFile(e.path());
  std::set<std::string_view> seen;
  for (const auto& k : ConfigKeys()) {
    EXPECT_TRUE(seen.insert(k.key).second) << "duplicate " << k.key;
    // The quotes are part of the search, so a key that is only the beginning of a longer one does
    // not count as read.
    EXPECT_TRUE(all.find("\"" + std::string(k.key) + "\"") != std::string::npos)
        << k.key << " is documented but never read";
    if (k.type == KeyType::Integer && !k.def.empty()) {
      // stoi throws when the text does not start with a number or the number does not fit an int.
      EXPECT_NO_THROW((void)std::stoi(std::string(k.def))) << k.key;
    }
    if (k.type == KeyType::Boolean) {
      EXPECT_TRUE(k.def == "true" || k.def == "false") << k.key;
    }
    EXPECT_FALSE(k.meaning.empty()) << k.key;
  }
}

// Leaves all settings empty, so the trace reader falls back to its built-in defaults.
class NoSettings : public config::Config {
 public:
  std::string GetValue(const std::string&) const override { return ""; }
};

// Covers defaults that may be named constants in the sources, which the text comparison above
// passes over. The reader is run without settings and its results are held against the table.
TEST(ConfigKeys, TraceDefaultsMatchTheTraceSettingsReader) {
  const auto o = traceroute::GetTraceOpt(NoSettings{});
  const std::pair<std::string_view, int32_t> cases[] = {{"traceRoute", o.onoff},
                                                        {"traceTopN", o.topN},
                                                        {"traceMaxHop", o.maxHop},
                                                        {"traceMeasurementCount", o.measurementCount},
                                                        {"traceTcpSynPort", o.defaultPort},
                                                        {"traceTimeout", o.timeout},
                                                        {"traceParallelCount", o.parallelCount},
                                                        {"traceChannelSize", o.channelSize},
                                                        {"traceChannelLimitPercent", o.channelLimit}};
  for (auto [key, value] : cases) {
    const ConfigKey* k = FindConfigKey(key);
    ASSERT_NE(k, nullptr) << key;
    // The number is turned into text, so the table has to give it in plain decimal form.
    EXPECT_EQ(std::to_string(value), k->def) << key;
  }
}

TEST(ConfigKeys, ReadmeCarriesTheRenderedTable) {
  // The expected text is rendered from the table at run time, so changing a key or its default
  // also requires the README section to be updated.
  testsupport::ExpectReadmeSection(kSource / "README.md", kBegin, kEnd, ConfigKeysMarkdown(),
                                   "ctest -R ConfigKeys");
}

}  // namespace
}  // namespace morvia::npm
