/*
 * Reads the region and the role credentials from the EC2 metadata service. Region() and Role()
 * both go through Get(), which obtains a session token from token() and sends it with the request;
 * the Parse functions then turn the body into a value without any I/O. The token and its expiry
 * are shared between calls under mu_.
 */
#include "aws/imds.h"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "lib/net/http/http_client.h"

namespace morvia::aws {

using result::Error;
using result::Result;

namespace {

// Six hours, both requested from the service and used to compute the local expiry.
constexpr int kTokenTtlSeconds = 21600;

http::Request request(const std::string& url) {
  http::Request r;
  r.url = url;
  r.noProxy = true;  // a link-local service, never through a proxy
  r.connectTimeout = std::chrono::milliseconds(1000);
  r.timeout = std::chrono::milliseconds(5000);
  r.maxBody = 1 << 20;
  return r;
}

// Case is ignored, so "TRUE" disables the service, but "1" does not.
bool disabled() {
  const char* v = std::getenv("AWS_EC2_METADATA_DISABLED");
  if (!v) return false;
  std::string s = v;
  // The unsigned char cast matters: tolower is undefined for negative values other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "true";
}

}  // namespace

MetadataClient::MetadataClient(std::string endpoint) : endpoint_(std::move(endpoint)) {
  if (endpoint_.empty()) {
    const char* env = std::getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    // A variable that is set but empty counts as unset.
    endpoint_ = env && *env ? env : "http://169.254.169.254";
  }
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

// Returns the cached token unless it has run out or renew is set. The lock stays held during the
// PUT, so callers arriving meanwhile wait and can use the new token. A failed PUT leaves the old
// one in place.
Result<std::string> MetadataClient::token(bool renew) {
  std::lock_guard lk(mu_);
  if (!renew && !token_.empty() && std::chrono::steady_clock::now() < tokenExpiry_) return token_;
  http::Request r = request(endpoint_ + "/latest/api/token");
  r.method = "PUT";
  r.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", std::to_string(kTokenTtlSeconds)}};
  auto got = http::Do(r);
  if (!got) return Error{"ec2 metadata token: " + got.error().message};
  if (got->status != 200 || got->body.empty()) {
    return Error{"ec2 metadata token: status " + std::to_string(got->status)};
  }
  token_ = got->body;
  // Retired a minute early, after 21540 seconds, so a token is not sent just as it lapses. The
  // steady clock keeps changes of the wall clock out of this.
  tokenExpiry_ = std::chrono::steady_clock::now() + std::chrono::seconds(kTokenTtlSeconds - 60);
  return token_;
}

Result<std::string> MetadataClient::Get(const std::string& path) {
  if (disabled()) return Error{"ec2 metadata: disabled by AWS_EC2_METADATA_DISABLED"};
  // The first pass may use the cached token, the second forces a new one. A 401 on the second pass
  // is returned as a status error, so there is at most one retry.
  for (bool renew : {false, true}) {
    auto t = token(renew);
    if (!t) return t.error();
    http::Request r = request(endpoint_ + path);
    r.headers = {{"X-aws-ec2-metadata-token", *t}};
    auto got = http::Do(r);
    if (!got) return Error{"ec2 metadata " + path + ": " + got.error().message};
    if (got->status == 401 && !renew) continue;  // the token expired early; ask for a new one
    if (got->status != 200) return Error{"ec2 metadata " + path + ": status " + std::to_string(got->status)};
    return std::move(got->body);
  }
  return Error{"ec2 metadata " + path + ": token refused"};
}

Result<std::string> ParseRegion(std::string_view body) {
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.remove_suffix(1);
  if (body.empty()) return Error{"ec2 metadata: empty region"};
  return std::string(body);
}

Result<std::string> ParseRoleName(std::string_view listing) {
  // Without a newline find gives npos and the whole listing is taken; "a\nb" gives "a".
  std::string_view role = listing.substr(0, listing.find('\n'));
  while (!role.empty() && std::isspace(static_cast<unsigned char>(role.back()))) role.remove_suffix(1);
  // The name is appended to a request path, so a slash would lead to another resource.
  if (role.empty() || role.find('/') != std::string_view::npos) return Error{"ec2 metadata: no instance role"};
  return std::string(role);
}

Result<RoleCredentials> ParseRoleCredentials(std::string_view body, std::chrono::system_clock::time_point now) {
  // With exceptions turned off, malformed JSON yields a discarded value, tested below.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  // Gives "" for a missing key, a non-string value or a non-object document, so the checks below
  // need only look for empty text.
  auto text = [&](const char* key) {
    auto it = j.is_object() ? j.find(key) : j.end();
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (j.is_discarded() || text("Code") != "Success")
    return Error{"ec2 metadata: role credentials unavailable"};
  RoleCredentials out{{text("AccessKeyId"), text("SecretAccessKey"), text("Token")}, {}};
  if (out.credentials.accessKeyId.empty() || out.credentials.secretAccessKey.empty()) {
    return Error{"ec2 metadata: role credentials incomplete"};
  }
  std::tm tm{};
  std::string exp = text("Expiration");
  // Years the clock can hold; a forged one far off would overflow it.
  if (strptime(exp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) && tm.tm_year >= 70 && tm.tm_year <= 300) {
    // tm_year counts from 1900, so 70 to 300 means 1970 to 2200. timegm reads the fields as UTC,
    // whatever the local time zone.
    out.expiration = std::chrono::system_clock::from_time_t(timegm(&tm));
  } else {
    // With the five-minute margin in DefaultCredentialChain::Get, such credentials are reused for
    // about ten minutes.
    out.expiration = now + std::chrono::minutes(15);
  }
  return out;
}

Result<std::string> MetadataClient::Region() {
  auto region = Get("/latest/meta-data/placement/region");
  if (!region) return region.error();
  return ParseRegion(*region);
}

Result<RoleCredentials> MetadataClient::Role() {
  // The first GET lists role names, the second fetches the document of the one chosen.
  auto roles = Get("/latest/meta-data/iam/security-credentials/");
  if (!roles) return roles.error();
  auto role = ParseRoleName(*roles);
  if (!role) return role.error();
  auto body = Get("/latest/meta-data/iam/security-credentials/" + *role);
  if (!body) return body.error();
  return ParseRoleCredentials(*body, std::chrono::system_clock::now());
}

}  // namespace morvia::aws
