/*
 * Picks a directory and a file name by falling through empty values, then joins, expands and
 * tidies them.
 */
#include "lib/config/conffile/config_path.h"

#include "lib/config/conffile/expander.h"

namespace morvia::conffile {

namespace {

// Unset, empty and a missing lookup function all read as empty, so each moves on to the next
// fallback.
std::string NonEmptyEnv(const EnvLookup& env, const char* name) {
  if (!env) return "";
  return env(name).value_or("");
}

std::string CollapseSeparators(const std::string& joined) {
  std::string out;
  out.reserve(joined.size());
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

result::Result<std::string> ConfigFilePath(const std::string& home_path, const EnvLookup& env) {
  std::string dir = NonEmptyEnv(env, "MORVIA_CONFIG_HOME");
  if (dir.empty()) dir = home_path;
  if (dir.empty()) dir = NonEmptyEnv(env, "MORVIA_HOME");
  if (dir.empty()) dir = ".";
  std::string name = NonEmptyEnv(env, "MORVIA_CONFIG");
  if (name.empty()) name = kDefaultConfigFile;
  auto path = ExpandText(dir + "/" + name, env);
  if (!path) return path.error();
  // Collapsing comes after expansion because expanded values can bring slashes too: "/etc/" joined
  // with "a.conf" becomes "/etc/a.conf".
  return CollapseSeparators(*path);
}

}  // namespace morvia::conffile
