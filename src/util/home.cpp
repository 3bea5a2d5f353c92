/*
 * Picks the dump directory from the environment, treating an empty variable like an unset one.
 */
#include "util/home.h"

#include <cstdlib>

namespace morvia::util {

std::string DumpHome() {
  for (const char* name : {"MORVIA_NPM_HOME", "MORVIA_HOME"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "./";
}

}  // namespace morvia::util
