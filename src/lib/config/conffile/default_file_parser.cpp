/*
 * Chains the two parsing steps, so a syntax error is returned before any reference is looked up;
 * DefaultParser binds the same chain to SystemEnv.
 */
#include "lib/config/conffile/default_file_parser.h"

#include "lib/config/conffile/expander.h"
#include "lib/config/conffile/properties_reader.h"

namespace morvia::conffile {

result::Result<Properties> DefaultFileParser(std::string_view text, const EnvLookup& env) {
  auto raw = ReadProperties(text);
  if (!raw) return raw.error();
  return ExpandProperties(*raw, env);
}

Parser DefaultParser() {
  return [](std::string_view text) { return DefaultFileParser(text, SystemEnv); };
}

}  // namespace morvia::conffile
