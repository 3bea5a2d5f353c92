// Map of the AWS elastic network interfaces visible to the agent's
// credentials: primary private IPv4 and IPv6 address -> label (description,
// or interface id). Reloaded as a whole every ten minutes or a little more
// (EC2 throttles Describe calls per account and region, and every node of a
// fleet asks); readers get an immutable snapshot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/logger/logger.h"
#include "lib/util/result/result.h"

namespace morvia::aws {

using EniMap = std::map<std::string, std::string>;
using EniMapPtr = std::shared_ptr<const EniMap>;

struct AwsInfoOptions {
  // Each wait between reloads is this plus up to a fifth more, at random.
  std::chrono::milliseconds reloadPeriod{600000};
  // A throttled call is asked again after this (jittered, doubling) up to
  // throttleRetries times; then the region keeps its previous interfaces.
  std::chrono::milliseconds throttleDelay{2000};
  int throttleRetries = 4;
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
  // One reload: every region in order, every page of each. A region that
  // fails keeps its interfaces of the last reload it answered; the others
  // are taken up. The error names the regions that failed.
  result::Status Reload();
  // Reloads now and then every reload period on a thread of its own.
  void Start();
  const std::vector<std::string>& Regions() const { return regions_; }

 private:
  AwsInfo(std::vector<std::string> regions, std::shared_ptr<CredentialSource> credentials,
          const AwsInfoOptions& options, logger::Logger* log);
  void run();
  result::Result<std::shared_ptr<const EniMap>> loadRegion(const Ec2Client& svc);
  bool waitStop(std::chrono::milliseconds d);  // false when stopping
  std::chrono::milliseconds jittered(std::chrono::milliseconds d, double spread);

  std::vector<std::string> regions_;
  std::vector<std::unique_ptr<Ec2Client>> svcs_;  // one per region, same order
  AwsInfoOptions options_;
  logger::Logger* log_;

  mutable std::mutex eniMutex_;
  EniMapPtr eniMap_;
  std::vector<EniMapPtr> regionMaps_;  // per region, the last answer; reload thread only
  std::mt19937 rng_{std::random_device{}()};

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
