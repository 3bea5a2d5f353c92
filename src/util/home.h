#pragma once

#include <string>

namespace morvia::util {

// The home for dumps: MORVIA_NPM_HOME, else MORVIA_HOME, else "./".
std::string DumpHome();

}  // namespace morvia::util
