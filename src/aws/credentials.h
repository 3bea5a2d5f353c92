// Where the EC2 requests take their credentials from: fixed keys, or the
// usual chain of the AWS tools (environment, shared credentials and config
// files, instance role).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "aws/imds.h"
#include "aws/sigv4.h"
#include "lib/util/result/result.h"

namespace morvia::aws {

class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  virtual result::Result<Credentials> Get() = 0;
};

class StaticCredentials final : public CredentialSource {
 public:
  explicit StaticCredentials(Credentials c) : c_(std::move(c)) {}
  result::Result<Credentials> Get() override { return c_; }

 private:
  Credentials c_;
};

// Asked afresh for every use: AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY (and
// AWS_SESSION_TOKEN); the profile (AWS_PROFILE, else "default") of the
// shared credentials file, then of the config file; the instance role,
// kept until shortly before it expires.
class DefaultCredentialChain final : public CredentialSource {
 public:
  explicit DefaultCredentialChain(std::shared_ptr<MetadataClient> metadata)
      : metadata_(std::move(metadata)) {}
  result::Result<Credentials> Get() override;

 private:
  std::shared_ptr<MetadataClient> metadata_;
  std::mutex mu_;
  std::optional<RoleCredentials> role_;
};

// The profile's keys from an INI file of the AWS tools; `configStyle` names
// sections "profile <name>" except for "default".
std::optional<Credentials> CredentialsFromFile(const std::string& path, const std::string& profile,
                                               bool configStyle);

}  // namespace morvia::aws
