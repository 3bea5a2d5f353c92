// Stand-ins for EC2 (Query API over TLS, SigV4 checked against the known
// secrets) and the instance metadata service (version 2 tokens).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "test_server.h"

namespace morvia::aws::fake {

// An interface: {id, description, primary IPv4, secondary IPv4 ("" none),
// IPv6 ("" none)}.
struct Eni {
  std::string id, description, primary, secondary, ipv6;
};

class FakeEc2 {
 public:
  explicit FakeEc2(const testing::TestCa& ca);
  std::string Url() const { return server_.Url(); }

  void AddKey(const std::string& accessKeyId, const std::string& secret);
  // The answer for DescribeNetworkInterfaces in `region`.
  void Answer(const std::string& region, int status, const std::string& body);
  // The interfaces of `region`, answered in pages of MaxResults, else of
  // `pageSize` (0: all at once), with NextToken, as EC2 does; replaces Answer.
  void SetInterfaces(const std::string& region, std::vector<Eni> enis, std::size_t pageSize = 0);
  // This share of calls (0 to 1) is refused with RequestLimitExceeded.
  void SetThrottling(double share);
  // Calls to `region` after the next `calls` ones are refused so.
  void ThrottleAfter(const std::string& region, int calls);

  struct Call {
    std::string region;
    std::string accessKeyId;
    std::string securityToken;
    std::string body;
  };
  std::vector<Call> Calls() const;
  int Rejected() const;  // unknown key or bad signature
  int Throttled() const;
  int64_t BytesServed() const;

 private:
  void handle(const testing::HttpRequest& r, testing::ResponseWriter& w);

  mutable std::mutex mu_;
  std::map<std::string, std::string> keys_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::map<std::string, std::pair<std::vector<Eni>, std::size_t>> interfaces_;
  std::vector<Call> calls_;
  int rejected_ = 0, throttled_ = 0;
  int64_t bytes_ = 0;
  double throttling_ = 0;
  std::map<std::string, int> throttleAfter_;
  std::mt19937 rng_{7};
  testing::TestServer server_;
};

class FakeImds {
 public:
  explicit FakeImds(std::string region);
  std::string Url() const { return server_.Url(); }
  void Stop() { server_.Stop(); }

  void SetRole(const std::string& name, const std::string& accessKeyId, const std::string& secret,
               const std::string& token);
  // Token requests are answered with this status (200: served).
  void SetTokenStatus(int status);
  int Requests() const;

 private:
  void handle(const testing::HttpRequest& r, testing::ResponseWriter& w);

  mutable std::mutex mu_;
  std::string region_;
  std::string role_, roleJson_;
  int tokenStatus_ = 200;
  int requests_ = 0;
  std::vector<std::string> tokens_;
  testing::TestServer server_;
};

// A DescribeNetworkInterfaces answer as EC2 writes it.
std::string DescribeAnswer(const std::vector<Eni>& enis, const std::string& nextToken = "");
std::string ErrorAnswer(const std::string& code, const std::string& message);

}  // namespace morvia::aws::fake
