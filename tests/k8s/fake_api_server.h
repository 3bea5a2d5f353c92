// A Kubernetes API server stand-in over TLS: pod and node lists (paged) and
// watch streams as the real server writes them, bearer token checked, with
// switches for expiry, bad events and stalled streams.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_server.h"

namespace morvia::k8s::fake {

using nlohmann::json;

class FakeApiServer {
 public:
  FakeApiServer(const testing::TestCa& ca, std::string token);
  ~FakeApiServer();

  std::string Url() const { return server_.Url(); }
  int Port() const { return server_.Port(); }

  // Changes of the cluster; each emits its watch event ("pods" or "nodes").
  void Add(const std::string& kind, json obj);
  void Modify(const std::string& kind, json obj);
  void Delete(const std::string& kind, const std::string& uid);
  // Removes an object without any watch event, as if the event fell into a
  // compacted history window.
  void DeleteSilently(const std::string& kind, const std::string& uid);
  // Every open and later watch from an older version gets "410 Gone": as an
  // ERROR event in the stream, or (`asStatus`) open streams end and new ones
  // get the HTTP status.
  void Expire(bool asStatus = false);
  // A raw line written to open and later watches of `kind`.
  void InjectLine(const std::string& kind, const std::string& line);
  // A BOOKMARK event with a new version written to open watches of `kind`;
  // returns that version.
  std::string Bookmark(const std::string& kind);
  // Watches ignore timeoutSeconds and send nothing more.
  void SetStall(bool stall);
  // Watch responses end right after their first event, inside its line.
  void SetCutStreams(bool cut);
  // Lists return at most this many items per page.
  void SetPageSize(size_t n);

  int Lists(const std::string& kind) const;
  int Watches(const std::string& kind) const;
  // The resourceVersion and fieldSelector of every list or watch of `kind`, in order.
  std::vector<std::string> WatchVersions(const std::string& kind) const;
  std::vector<std::string> Selectors(const std::string& kind) const;
  int Unauthorized() const;
  std::string LastContinue() const;

 private:
  struct Event {
    int64_t rv;
    std::string kind;
    std::string line;
    std::string node;  // of a pod
  };
  void handle(const testing::HttpRequest& r, testing::ResponseWriter& w);
  void list(const std::string& kind, const testing::HttpRequest& r, testing::ResponseWriter& w);
  void watch(const std::string& kind, const testing::HttpRequest& r, testing::ResponseWriter& w);
  void emit(const std::string& kind, const std::string& type, const json& obj);

  std::string token_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t rv_ = 100;
  int64_t expiredBelow_ = 0;
  bool expireAsStatus_ = false;
  bool stall_ = false;
  bool cut_ = false;
  size_t pageSize_ = 500;
  std::map<std::string, std::map<std::string, json>> objects_;  // kind -> uid -> object
  std::vector<Event> events_;
  std::map<std::string, int> lists_, watches_;
  std::map<std::string, std::vector<std::string>> watchVersions_, selectors_;
  int unauthorized_ = 0;
  std::string lastContinue_;
  testing::TestServer server_;  // last: stops before the state goes
};

json Pod(const std::string& ns, const std::string& name, const std::string& uid,
        const std::vector<std::pair<std::string, std::string>>& containers,  // name, containerID ("" = none yet)
        const std::string& node = "node-a");
json Node(const std::string& name, const std::string& uid,
          const std::vector<std::pair<std::string, std::string>>& addresses);  // type, address

}  // namespace morvia::k8s::fake
