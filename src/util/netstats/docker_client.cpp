/*
 * Talks to a Docker daemon over HTTP, through a unix socket or TCP, and reduces its JSON answers
 * to container ids and process ids. The host text is parsed into an endpoint first, and the client
 * is built from that. Each call goes through request, which sets up the one shared curl handle
 * anew and returns status, body and version header; the callers then judge the status and parse
 * the body. Version negotiation should come before the other calls, because they put the settled
 * version into their paths.
 */
#include "util/netstats/docker_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "lib/util/fd/unique_fd.h"

namespace morvia::netstats {

using result::Error;
using result::Result;
using result::Status;

namespace {

constexpr std::string_view kClientVersion = "1.41";
constexpr std::size_t kMaxBody = 16u << 20;  // a daemon's answer beyond this is not trusted

// Ids and versions end up in request paths: only plain characters pass.
bool plainToken(std::string_view s) {
  if (s.empty() || s.size() > 128 || s[0] == '.') return false;  // no "..", no hidden step
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// Both parts must be consumed whole: "1.41" gives 1 and 41, while "1.41.2" fails because the
// second number stops at the next dot.
bool parseVersion(std::string_view v, int& major, int& minor) {
  auto dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  auto a = std::from_chars(v.data(), v.data() + dot, major);
  auto b = std::from_chars(v.data() + dot + 1, v.data() + v.size(), minor);
  return a.ec == std::errc() && a.ptr == v.data() + dot && b.ec == std::errc() && b.ptr == v.data() + v.size();
}

// Compares the parts as numbers, so 1.9 is older than 1.24, which a text comparison would reverse.
// If either side does not parse the answer is false, which makes NegotiatedVersion keep our
// version.
bool versionLess(std::string_view a, std::string_view b) {
  int am = 0, an = 0, bm = 0, bn = 0;
  if (!parseVersion(a, am, an) || !parseVersion(b, bm, bn)) return false;
  return am != bm ? am < bm : an < bn;
}

// Runs the process-wide curl setup once, however many clients are constructed, and before the
// first handle is made.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string envOr(const char* name, std::string def) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(def);
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  size_t len = size * n;
  if (out->size() + len > kMaxBody) return 0;  // aborts the transfer
  out->append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  size_t len = size * n;
  // Curl passes header lines one at a time; lines other than the version header leave the string
  // alone. Returning the full length matters for them too, as any other count makes curl abort.
  if (auto v = ApiVersionHeader(std::string_view(data, len))) *static_cast<std::string*>(user) = std::move(*v);
  return len;
}

}  // namespace

std::optional<std::string> ApiVersionHeader(std::string_view line) {
  constexpr std::string_view key = "api-version:";
  if (line.size() <= key.size()) return std::nullopt;
  for (size_t i = 0; i < key.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != key[i]) return std::nullopt;
  std::string_view v = line.substr(key.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  return std::string(v);
}

std::string NegotiatedVersion(std::string_view daemon, std::string ours) {
  if (daemon.empty()) daemon = "1.24";
  // With ours at 1.41, a daemon at 1.30 gives 1.30 and one at 1.44 leaves 1.41. The token check
  // comes first because the result becomes part of a request path.
  if (plainToken(daemon) && versionLess(daemon, ours)) return std::string(daemon);
  return ours;
}

struct DockerClient::Curl {
  CURL* h = nullptr;
  ~Curl() {
    if (h) curl_easy_cleanup(h);
  }
};

std::string DockerHostFromEnv() { return envOr("DOCKER_HOST", std::string(kDefaultDockerHost)); }

Result<DockerEndpoint> ParseDockerHost(std::string_view host) {
  DockerEndpoint ep;
  if (host.rfind("unix://", 0) == 0) {
    ep.unixSocket = std::string(host.substr(7));
    if (ep.unixSocket.empty()) return Error{"empty unix socket path in docker host"};
    // The host name here only completes the URL; the connection itself goes to the socket path.
    ep.baseUrl = "http://localhost";
    return ep;
  }
  if (host.rfind("tcp://", 0) == 0) {
    std::string_view rest = host.substr(6);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos)
      return Error{"unsupported docker host " + std::string(host)};
    // Any non-empty value turns TLS on, even "0". Without TLS the three file names stay empty,
    // which request takes as the sign to skip the certificate options.
    bool tls = !envOr("DOCKER_TLS_VERIFY", "").empty();
    ep.baseUrl = std::string(tls ? "https://" : "http://") + std::string(rest);
    if (tls) {
      std::string dir = envOr("DOCKER_CERT_PATH", envOr("HOME", "") + "/.docker");
      ep.caFile = dir + "/ca.pem";
      ep.certFile = dir + "/cert.pem";
      ep.keyFile = dir + "/key.pem";
    }
    return ep;
  }
  return Error{"unsupported docker host " + std::string(host)};
}

Result<std::vector<std::string>> ParseContainerIds(std::string_view body) {
  // With exceptions off, malformed JSON yields a discarded value, which is not an array and so
  // ends in the same error.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_array()) return Error{"container list: not a list"};
  std::vector<std::string> ids;
  for (const auto& c : doc) {
    if (!c.is_object()) continue;
    auto it = c.find("Id");
    if (it == c.end() || !it->is_string()) continue;
    std::string id = it->get<std::string>();
    if (plainToken(id)) ids.push_back(std::move(id));
  }
  return ids;
}

Result<int> ParseContainerPid(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return Error{"container inspect: not an object"};
  auto state = doc.find("State");
  if (state == doc.end() || !state->is_object()) return Error{"container inspect: no state"};
  auto pid = state->find("Pid");
  if (pid == state->end() || !pid->is_number_integer()) return Error{"container inspect: no pid"};
  const auto v = pid->get<int64_t>();
  // An inspect answer carries Pid 0 for a stopped container. The range is tested on the 64-bit
  // value, before the cast to int could cut it.
  if (v <= 0 || v > 0x3FFFFFFF) return Error{"container inspect: not running"};
  return static_cast<int>(v);
}

DockerClient::DockerClient(DockerEndpoint ep, std::chrono::milliseconds timeout)
    : curl_(std::make_unique<Curl>()), ep_(std::move(ep)), timeout_(timeout) {
  globalInit();
  curl_->h = curl_easy_init();
  const char* fixed = std::getenv("DOCKER_API_VERSION");
  // The fallback version is a starting point that negotiation may lower; a usable environment
  // value stays as it is.
  version_ = fixed && plainToken(fixed) ? fixed : std::string(kClientVersion);
}

DockerClient::~DockerClient() = default;

Result<DockerClient::Reply> DockerClient::request(const char* method, const std::string& path,
                                                  const std::string* json, std::chrono::milliseconds timeout) {
  CURL* h = curl_->h;
  if (!h) return Error{"curl_easy_init failed"};
  // Clears the options of the previous request but keeps open connections for reuse, so everything
  // needed must be set again below.
  curl_easy_reset(h);
  Reply reply;
  std::string url = ep_.baseUrl + path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (!ep_.unixSocket.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, ep_.unixSocket.c_str());
  if (!ep_.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ep_.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_SSLCERT, ep_.certFile.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEY, ep_.keyFile.c_str());
  }
  // Keeps curl from using signals for its timeouts, which would affect the whole process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is returned as its own status, which the callers' checks for 200 turn into an
  // error.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.apiVersion);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  curl_slist* headers = nullptr;
  if (json) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // Curl keeps this pointer without copying the text, so the string must live until the transfer
    // ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, json->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(json->size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(h);
  // The handle outlives this call, so the list is detached before it is freed.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  // This covers transfer failures only; an HTTP error status still returns a reply.
  if (rc != CURLE_OK) return Error{std::string(method) + " " + path + ": " + curl_easy_strerror(rc)};
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

Status DockerClient::NegotiateAPIVersion() {
  // The path carries no version because none is agreed yet. A fixed version does not skip this
  // ping, so an unreachable daemon is still reported.
  auto r = request("GET", "/_ping", nullptr, timeout_);
  if (!r) return r.error();
  if (r->status != 200) return Error{"docker ping: status " + std::to_string(r->status)};
  if (std::getenv("DOCKER_API_VERSION") && plainToken(std::getenv("DOCKER_API_VERSION"))) return {};
  version_ = NegotiatedVersion(r->apiVersion, version_);
  return {};
}

Status DockerClient::Ping() {
  // Uses the versioned path, so it also shows whether the daemon accepts the settled version.
  auto r = request("GET", "/v" + version_ + "/_ping", nullptr, timeout_);
  if (!r) return r.error();
  if (r->status != 200) return Error{"docker ping: status " + std::to_string(r->status)};
  return {};
}

Result<std::vector<std::string>> DockerClient::ContainerList() {
  auto r = request("GET", "/v" + version_ + "/containers/json", nullptr, timeout_);
  if (!r) return r.error();
  if (r->status != 200) return Error{"container list: status " + std::to_string(r->status)};
  return ParseContainerIds(r->body);
}

Result<int> DockerClient::ContainerPid(const std::string& container) {
  if (!plainToken(container)) return Error{"bad container id"};
  auto r = request("GET", "/v" + version_ + "/containers/" + container + "/json", nullptr, timeout_);
  if (!r) return r.error();
  if (r->status != 200) return Error{"container inspect: status " + std::to_string(r->status)};
  return ParseContainerPid(r->body);
}

bool ProbeUnixSocket(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  // A path as long as the field is refused too, which leaves at least one zero byte of addr as the
  // terminator.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  fd::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return false;
  if (::connect(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS && errno != EAGAIN) return false;
  pollfd p{s.Get(), POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  // Poll also wakes for a connect that has failed, so the socket's pending error decides.
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(s.Get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace morvia::netstats
