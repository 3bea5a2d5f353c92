// The one table of every metric the agent exposes: the registry checks names
// against it and the README's metric reference is rendered from it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvia::metrics {

enum class Type { Counter, Gauge, Histogram };

struct Definition {
  std::string_view name;
  Type type;
  std::string_view labels;  // label names separated by ","; empty: none
  std::string_view help;
  std::span<const double> buckets = {};  // histograms only

  std::vector<std::string_view> LabelNames() const;
};

std::span<const Definition> Catalogue();
const Definition* FindDefinition(std::string_view name);

// The reference table in Markdown, as the README carries it.
std::string CatalogueMarkdown();

}  // namespace morvia::metrics
