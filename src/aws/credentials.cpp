/*
 * Resolves AWS keys from the environment, then two INI files, then the instance role; the first
 * source holding both a key id and a secret wins. Environment and files are read again on each
 * call without a lock, while the role's answer is kept in role_ under mu_.
 */
#include "aws/credentials.h"

#include <cstdlib>
#include <fstream>
#include <map>

namespace morvia::aws {

using result::Error;
using result::Result;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// An override is used as it stands, without appending the name. With neither it nor HOME set the
// path is empty, which fails to open and so counts as an absent file.
std::string homeFile(const char* override, const char* name) {
  std::string path = env(override);
  if (!path.empty()) return path;
  std::string home = env("HOME");
  return home.empty() ? std::string() : home + "/.aws/" + name;
}

}  // namespace

std::optional<Credentials> CredentialsFromFile(const std::string& path, const std::string& profile,
                                               bool configStyle) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // Profile "dev" matches [profile dev] in the config file but [dev] in the credentials file.
  std::string want = configStyle && profile != "default" ? "profile " + profile : profile;
  std::map<std::string, std::string> keys;
  bool inSection = false;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      inSection = trim(line.substr(1, line.size() - 2)) == want;
      continue;
    }
    std::size_t eq = line.find('=');
    // Splitting at the first '=' keeps later ones in the value; a repeated key takes its last
    // value.
    if (inSection && eq != std::string::npos) keys[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  Credentials c{keys["aws_access_key_id"], keys["aws_secret_access_key"], keys["aws_session_token"]};
  if (c.accessKeyId.empty() || c.secretAccessKey.empty()) return std::nullopt;
  return c;
}

Result<Credentials> DefaultCredentialChain::Get() {
  Credentials fromEnv{env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"), env("AWS_SESSION_TOKEN")};
  if (fromEnv.accessKeyId.empty()) fromEnv.accessKeyId = env("AWS_ACCESS_KEY");
  if (fromEnv.secretAccessKey.empty()) fromEnv.secretAccessKey = env("AWS_SECRET_KEY");
  if (!fromEnv.accessKeyId.empty() && !fromEnv.secretAccessKey.empty()) return fromEnv;

  std::string profile = env("AWS_PROFILE");
  if (profile.empty()) profile = env("AWS_DEFAULT_PROFILE");
  if (profile.empty()) profile = "default";
  if (auto c = CredentialsFromFile(homeFile("AWS_SHARED_CREDENTIALS_FILE", "credentials"), profile, false))
    return *c;
  if (auto c = CredentialsFromFile(homeFile("AWS_CONFIG_FILE", "config"), profile, true)) return *c;

  // Held across the fetch, so concurrent callers wait and then reuse one answer.
  std::lock_guard lk(mu_);
  // A role expiring at 12:00 is reused until 11:55, leaving callers time to use the keys.
  if (role_ && std::chrono::system_clock::now() + std::chrono::minutes(5) < role_->expiration) {
    return role_->credentials;
  }
  auto role = metadata_->Role();
  if (!role) return Error{"no credentials: " + role.error().message};
  role_ = *role;
  return role_->credentials;
}

}  // namespace morvia::aws
