// Pieces of language detection: the Java program name from the arguments,
// and what an executable's ELF sections tell.
#pragma once

#include <string>
#include <vector>

#include "lib/util/result/result.h"

namespace re2 {
class RE2;
}

namespace morvia::tagutil {

// The jar or main class of a java command line; "java" when none is named.
std::string JavaName(const std::vector<std::string>& args);

struct ElfFacts {
  bool goBuildId = false;   // has ".note.go.buildid"
  bool gnuBuildId = false;  // has ".note.gnu.build-id"
  // Go only: the match of `goTag` in the first local data-object symbol
  // whose name it matches.
  std::string goTag;
};

// Reads the ELF file open on fd (read only; the caller owns fd). Sizes the
// file claims are checked against the file and fixed limits before reading;
// the symbol scan stops at its budget, leaving goTag empty.
result::Result<ElfFacts> InspectElf(int fd, const re2::RE2* goTag);

}  // namespace morvia::tagutil
