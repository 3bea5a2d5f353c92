// The settings read from a properties file, and where references that the file
// does not resolve are looked up.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace morvia::conffile {

// Key to value text; sorted so that errors and listings come out the same way
// on every run.
using Properties = std::map<std::string, std::string>;

// Looks a name up outside the file; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> SystemEnv(const std::string& name);

}  // namespace morvia::conffile
