/*
 * Issues authenticated GET requests to one fixed host. Create checks the host text and the CA file
 * before a client exists, and Get then adds the CA path and a freshly read token to each request
 * and streams the body to the caller's callback. lastToken_, guarded by tokenMutex_, is the only
 * state that changes between calls.
 */
#include "k8s/api_client.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace morvia::k8s {

using result::Error;
using result::Result;

namespace {

// Parses the first certificate and throws it away, so a wrong file fails in Create and not on the
// first request; later requests get just the path.
result::Status checkCa(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return Error::FromErrno("unable to load root certificates: open " + path);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return Error{"unable to load root certificates: no certificate in " + path};
  X509_free(cert);
  return {};
}

bool plainHostPort(const std::string& url) {
  // https://host:port with nothing that could add a path, user or query.
  std::string_view rest(url);
  if (!rest.starts_with("https://")) return false;
  rest.remove_prefix(8);
  if (rest.empty()) return false;
  for (char c : rest) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<ApiClient>> ApiClient::Create(const InClusterConfig& config) {
  if (!plainHostPort(config.host)) return Error{"host must be a URL or a host:port pair: " + config.host};
  if (auto st = checkCa(config.caFile); !st) return st.error();
  return std::unique_ptr<ApiClient>(new ApiClient(config));
}

std::string ApiClient::token() const {
  // The file is read before the lock is taken, so a slow read does not hold up other threads.
  std::ifstream in(config_.tokenFile);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  std::string t = text.str();
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  std::lock_guard lk(tokenMutex_);
  // A token file caught mid-rotation keeps the last good token.
  if (!t.empty()) lastToken_ = t;
  return lastToken_;
}

Result<http::Response> ApiClient::Get(const std::string& pathAndQuery,
                                      const std::function<bool(std::string_view)>& onData,
                                      const std::function<bool()>& keepGoing,
                                      std::chrono::milliseconds timeout) const {
  http::Request req;
  req.url = config_.host + pathAndQuery;
  req.caFile = config_.caFile;
  req.timeout = timeout;
  req.headers = {{"Accept", "application/json"}};
  // The API server compresses large answers (lists): a tenth of the bytes.
  req.acceptGzip = true;
  std::string t = token();
  // With no token read so far, the request goes out without the header instead of failing here.
  if (!t.empty()) req.headers.emplace_back("Authorization", "Bearer " + t);
  return http::Stream(req, onData, keepGoing);
}

}  // namespace morvia::k8s
