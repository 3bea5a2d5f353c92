// EC2's DescribeNetworkInterfaces over the Query API: one signed POST per
// page, the XML answer read for the fields the interface map needs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aws/credentials.h"
#include "lib/util/result/result.h"

namespace morvia::aws {

struct NetworkInterface {
  std::string networkInterfaceId;
  std::string description;
  std::string privateIpAddress;  // the primary private IPv4 address
  std::string ipv6Address;
};

// One page of interfaces and the token of the next (empty after the last).
struct InterfacePage {
  std::vector<NetworkInterface> interfaces;
  std::string nextToken;
};

// The error code of a call EC2 refused as throttled (RequestLimitExceeded,
// Throttling): worth asking again later.
inline constexpr int kThrottled = -429;

result::Result<InterfacePage> ParseDescribeNetworkInterfaces(std::string_view xml);
// "<Code>: <Message>" of an EC2 error answer, or nothing.
std::string ParseEc2Error(std::string_view xml);

// True for region names such as us-east-1 (they go into a host name).
bool ValidRegion(const std::string& region);

class Ec2Client {
 public:
  // `endpoint` empty: https://ec2.<region>.amazonaws.com (.com.cn in China).
  Ec2Client(std::string region, std::string endpoint, std::string caFile,
            std::shared_ptr<CredentialSource> credentials);

  // One page of the unfiltered listing, from `nextToken` (empty: the first).
  // No MaxResults is sent: EC2 then answers a region in one call unless it
  // pages on its own, and the call count is what it throttles. A throttled
  // call fails with code kThrottled.
  result::Result<InterfacePage> DescribeNetworkInterfaces(const std::string& nextToken = "") const;
  const std::string& Region() const { return region_; }

 private:
  std::string region_;
  std::string endpoint_;
  std::string caFile_;
  std::shared_ptr<CredentialSource> credentials_;
};

}  // namespace morvia::aws
