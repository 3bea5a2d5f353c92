// The EC2 instance metadata service, version 2: a session token from a PUT,
// then GETs that carry it.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "aws/sigv4.h"
#include "lib/util/result/result.h"

namespace morvia::aws {

struct RoleCredentials {
  Credentials credentials;
  std::chrono::system_clock::time_point expiration;
};

// Readers of the service's answers.
// The text of placement/region without trailing white space.
result::Result<std::string> ParseRegion(std::string_view body);
// The first role of iam/security-credentials/, a name that stays one path part.
result::Result<std::string> ParseRoleName(std::string_view listing);
// The role's credentials document; without a readable expiration the
// credentials are kept 15 minutes from now.
result::Result<RoleCredentials> ParseRoleCredentials(std::string_view body, std::chrono::system_clock::time_point now);

class MetadataClient {
 public:
  // `endpoint` empty: AWS_EC2_METADATA_SERVICE_ENDPOINT, else http://169.254.169.254.
  explicit MetadataClient(std::string endpoint = {});

  result::Result<std::string> Get(const std::string& path);
  // The instance's region (placement/region).
  result::Result<std::string> Region();
  // Credentials of the instance role.
  result::Result<RoleCredentials> Role();

 private:
  result::Result<std::string> token(bool renew);

  std::string endpoint_;
  std::mutex mu_;
  std::string token_;
  std::chrono::steady_clock::time_point tokenExpiry_{};
};

}  // namespace morvia::aws
