// Map of the AWS elastic network interfaces visible to the agent's
// credentials: primary private IPv4 and IPv6 address -> label (description,
// or interface id). Reloaded as a whole every minute; readers get an
// immutable snapshot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/logger/logger.h"
#include "lib/util/result/result.h"

namespace morvia::aws {

using EniMap = std::map<std::string, std::string>;
using EniMapPtr = std::shared_ptr<const EniMap>;

struct AwsInfoOptions {
  std::chrono::milliseconds reloadPeriod{60000};
  // Empty values take the usual AWS environment settings: AWS_ENDPOINT_URL_EC2
  // or AWS_ENDPOINT_URL (else https://ec2.<region>.amazonaws.com),
  // AWS_CA_BUNDLE, AWS_EC2_METADATA_SERVICE_ENDPOINT (else
  // http://169.254.169.254).
  std::string endpoint;
  std::string caFile;
  std::string metadataEndpoint;
};

class Ec2Client;
class CredentialSource;

class AwsInfo {
 public:
  // Static credentials for every region in the comma-separated list.
  static result::Result<std::unique_ptr<AwsInfo>> WithKeys(const std::string& accessKeyId,
                                                           const std::string& secretAccessKey,
                                                           const std::string& regions,
                                                           const AwsInfoOptions& options = {},
                                                           logger::Logger* log = nullptr);
  // The default credential chain (environment, shared files, instance role)
  // and the instance's own region from the metadata service.
  static result::Result<std::unique_ptr<AwsInfo>> WithoutKey(const AwsInfoOptions& options = {},
                                                             logger::Logger* log = nullptr);

  ~AwsInfo();  // stops the reload loop
  AwsInfo(const AwsInfo&) = delete;
  AwsInfo& operator=(const AwsInfo&) = delete;

  // The current map, or null before the first successful reload.
  EniMapPtr GetEniMap() const;
  // One reload: every region in order; the map is replaced only when all answered.
  result::Status Reload();
  // Reloads now and then every reload period on a thread of its own.
  void Start();
  const std::vector<std::string>& Regions() const { return regions_; }

 private:
  AwsInfo(std::vector<std::string> regions, std::shared_ptr<CredentialSource> credentials,
          const AwsInfoOptions& options, logger::Logger* log);
  void run();

  std::vector<std::string> regions_;
  std::vector<std::unique_ptr<Ec2Client>> svcs_;  // one per region, same order
  AwsInfoOptions options_;
  logger::Logger* log_;

  mutable std::mutex eniMutex_;
  EniMapPtr eniMap_;

  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread thread_;
};

// The worker's single instance. Either constructor returns the instance made
// earlier, if any. NewAwsInfo prints "Error creating session <error>" and
// returns null when a session cannot be made.
std::shared_ptr<AwsInfo> NewAwsInfo(const std::string& accessKeyId, const std::string& secretAccessKey,
                                    const std::string& regions, logger::Logger* log = nullptr);

struct NewAwsInfoResult {
  std::shared_ptr<AwsInfo> info;  // null on error
  result::Status status;
};
NewAwsInfoResult NewAwsInfoWithoutKey(logger::Logger* log = nullptr);

// The worker instance's current map; null when there is no instance or
// before its first reload. Never modified afterwards: iterate without a lock.
EniMapPtr GetEniMap();

}  // namespace morvia::aws
