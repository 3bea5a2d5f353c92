// AWS Signature Version 4 for requests whose headers and body are known
// before sending (the EC2 Query API).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace morvia::aws {

struct Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // empty for long-term keys
};

struct SignableRequest {
  std::string method = "POST";
  std::string host;  // authority as sent: host, or host:port
  std::string path = "/";
  std::string query;  // already encoded, without '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Adds Host, X-Amz-Date, X-Amz-Security-Token (with a session token) and the
// Authorization header; every header of the request is signed.
void SignV4(SignableRequest& request, const Credentials& credentials, const std::string& region,
            const std::string& service, std::chrono::system_clock::time_point now);

// The canonical request of a signed or unsigned request (for diagnostics in tests).
std::string CanonicalRequest(const SignableRequest& request);

}  // namespace morvia::aws
