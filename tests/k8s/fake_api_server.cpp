/*
 * Serves pod and node lists and watch streams from an in-memory store numbered by one version
 * counter that both kinds share. A change, made under the mutex, raises the counter, updates the
 * store and, unless it is silent, appends a ready-made line to the event log. Each watch runs its
 * own loop over that log and sends what is newer than its starting version. A client that lists
 * first and then watches from the list's version therefore misses no logged change.
 */
#include "fake_api_server.h"

#include <chrono>
#include <optional>
#include <thread>

namespace morvia::k8s::fake {

namespace {

// Builds the Kubernetes Status object, used both as an HTTP error body and as the object inside an
// ERROR watch event.
json status(int code, const std::string& reason, const std::string& message) {
  return {{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", json::object()},
          {"status", "Failure"}, {"message", message}, {"reason", reason},
          {"code", code}};
}

// Empty when there is no spec or no string nodeName, which is the case for node objects and
// unscheduled pods.
std::string nodeOf(const json& obj) {
  auto spec = obj.find("spec");
  if (spec == obj.end() || !spec->is_object()) return {};
  auto node = spec->find("nodeName");
  return node != spec->end() && node->is_string() ? node->get<std::string>() : std::string();
}

// The node a spec.nodeName selector asks for; nothing for no selector.
std::optional<std::string> selectedNode(const testing::HttpRequest& r) {
  std::string s = r.Query("fieldSelector");
  if (s.empty()) return std::nullopt;
  const std::string field = "spec.nodeName=";
  // A selector on another field becomes a text with a line break, which can't equal a node name,
  // so a list under it comes back empty.
  return s.starts_with(field) ? s.substr(field.size()) : std::string("\n(unsupported)");
}

int64_t number(const std::string& s, int64_t fallback) {
  // stoll throws on text without leading digits and on overflow; both give the fallback, as an
  // empty string does.
  try {
    return s.empty() ? fallback : std::stoll(s);
  } catch (...) {
    return fallback;
  }
}

}  // namespace

FakeApiServer::FakeApiServer(const testing::TestCa& ca, std::string token)
    : token_(std::move(token)),
      server_([this](const testing::HttpRequest& r, testing::ResponseWriter& w) { handle(r, w); }, &ca) {}

FakeApiServer::~FakeApiServer() { server_.Stop(); }

// Call with mu_ held and after raising rv_, since the event is filed under the current version.
// The line is stored without its newline, which watch adds when sending.
void FakeApiServer::emit(const std::string& kind, const std::string& type, const json& obj) {
  events_.push_back({rv_, kind, json{{"type", type}, {"object", obj}}.dump(), nodeOf(obj)});
  cv_.notify_all();
}

void FakeApiServer::Add(const std::string& kind, json obj) {
  std::lock_guard lk(mu_);
  obj["metadata"]["resourceVersion"] = std::to_string(++rv_);
  // The uid is the key, so adding it again replaces the object. An object without a string uid
  // makes get throw.
  objects_[kind][obj["metadata"]["uid"].get<std::string>()] = obj;
  emit(kind, "ADDED", obj);
}

void FakeApiServer::Modify(const std::string& kind, json obj) {
  std::lock_guard lk(mu_);
  obj["metadata"]["resourceVersion"] = std::to_string(++rv_);
  objects_[kind][obj["metadata"]["uid"].get<std::string>()] = obj;
  emit(kind, "MODIFIED", obj);
}

void FakeApiServer::Delete(const std::string& kind, const std::string& uid) {
  std::lock_guard lk(mu_);
  auto it = objects_[kind].find(uid);
  // An unknown uid neither raises the version nor emits an event.
  if (it == objects_[kind].end()) return;
  json obj = it->second;
  objects_[kind].erase(it);
  // The event carries the object's last state, but with the version of the deletion.
  obj["metadata"]["resourceVersion"] = std::to_string(++rv_);
  emit(kind, "DELETED", obj);
}

void FakeApiServer::DeleteSilently(const std::string& kind, const std::string& uid) {
  std::lock_guard lk(mu_);
  objects_[kind].erase(uid);
  // The version moves on without a log entry, so an open watch can't learn of the removal; only a
  // new list shows it.
  ++rv_;
}

void FakeApiServer::Expire(bool asStatus) {
  std::lock_guard lk(mu_);
  // The counter is raised first so that a fresh list gets a version that is still valid. From 105
  // it goes to 106: watches that began at 105 or below are expired, one from 106 is not.
  expiredBelow_ = ++rv_;
  expireAsStatus_ = asStatus;
  cv_.notify_all();
}

void FakeApiServer::InjectLine(const std::string& kind, const std::string& line) {
  std::lock_guard lk(mu_);
  // The line isn't parsed, so it may be malformed JSON. Its empty node lets it pass every node
  // selector.
  events_.push_back({++rv_, kind, line, {}});
  cv_.notify_all();
}

std::string FakeApiServer::Bookmark(const std::string& kind) {
  std::lock_guard lk(mu_);
  std::string rv = std::to_string(++rv_);
  json obj = {{"kind", kind == "pods" ? "Pod" : "Node"}, {"apiVersion", "v1"}, {"metadata", {{"resourceVersion", rv}}}};
  // The version is raised and logged like a change, but no stored object is touched.
  events_.push_back({rv_, kind, json{{"type", "BOOKMARK"}, {"object", obj}}.dump(), {}});
  cv_.notify_all();
  return rv;
}

std::vector<std::string> FakeApiServer::WatchVersions(const std::string& kind) const {
  std::lock_guard lk(mu_);
  auto it = watchVersions_.find(kind);
  return it == watchVersions_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> FakeApiServer::Selectors(const std::string& kind) const {
  std::lock_guard lk(mu_);
  auto it = selectors_.find(kind);
  return it == selectors_.end() ? std::vector<std::string>{} : it->second;
}

void FakeApiServer::SetStall(bool stall) {
  std::lock_guard lk(mu_);
  stall_ = stall;
  cv_.notify_all();
}

void FakeApiServer::SetCutStreams(bool cut) {
  std::lock_guard lk(mu_);
  cut_ = cut;
}

void FakeApiServer::SetPageSize(size_t n) {
  std::lock_guard lk(mu_);
  pageSize_ = n;
}

int FakeApiServer::Lists(const std::string& kind) const {
  std::lock_guard lk(mu_);
  auto it = lists_.find(kind);
  return it == lists_.end() ? 0 : it->second;
}

int FakeApiServer::Watches(const std::string& kind) const {
  std::lock_guard lk(mu_);
  auto it = watches_.find(kind);
  return it == watches_.end() ? 0 : it->second;
}

int FakeApiServer::Unauthorized() const {
  std::lock_guard lk(mu_);
  return unauthorized_;
}

std::string FakeApiServer::LastContinue() const {
  std::lock_guard lk(mu_);
  return lastContinue_;
}

void FakeApiServer::handle(const testing::HttpRequest& r, testing::ResponseWriter& w) {
  // The token is checked before the path, so a refused request counts as neither a list nor a
  // watch.
  if (r.Header("authorization") != "Bearer " + token_) {
    {
      std::lock_guard lk(mu_);
      ++unauthorized_;
    }
    return w.Send(401, status(401, "Unauthorized", "Unauthorized").dump(),
                  {{"Content-Type", "application/json"}});
  }
  std::string kind = r.path == "/api/v1/pods" ? "pods" : r.path == "/api/v1/nodes" ? "nodes" : "";
  if (kind.empty() || r.method != "GET") {
    return w.Send(404, status(404, "NotFound", "the server could not find the requested resource").dump());
  }
  if (r.Query("watch") == "1" || r.Query("watch") == "true") return watch(kind, r, w);
  list(kind, r, w);
}

void FakeApiServer::list(const std::string& kind, const testing::HttpRequest& r, testing::ResponseWriter& w) {
  json body;
  {
    std::lock_guard lk(mu_);
    ++lists_[kind];
    selectors_[kind].push_back(r.Query("fieldSelector"));
    if (!r.Query("continue").empty()) lastContinue_ = r.Query("continue");
    std::optional<std::string> node = selectedNode(r);
    // The continue token is the index of the next item in uid order, counted after the node
    // filter. With 5 objects and pages of 2, the pages start at 0, 2 and 4; the last reaches 5 of
    // 5 and carries no token. The index holds only while the store and the selector stay the same
    // between pages.
    size_t start = static_cast<size_t>(number(r.Query("continue"), 0));
    size_t limit = std::min<size_t>(static_cast<size_t>(number(r.Query("limit"), 1 << 30)), pageSize_);
    json items = json::array();
    size_t i = 0;
    size_t total = 0;
    for (const auto& [uid, obj] : objects_[kind]) {
      if (node && nodeOf(obj) != *node) continue;
      // Counting goes on after the page is full, because the total decides whether a continue
      // token is needed.
      ++total;
      if (i++ < start || items.size() >= limit) continue;
      json item = obj;
      // List items omit kind and apiVersion, as a real server's do, so clients must take the type
      // from the list.
      item.erase("kind");
      item.erase("apiVersion");
      items.push_back(item);
    }
    size_t next = start + items.size();
    json meta = {{"resourceVersion", std::to_string(rv_)}};
    if (next < total) meta["continue"] = std::to_string(next);
    body = {{"kind", kind == "pods" ? "PodList" : "NodeList"},
            {"apiVersion", "v1"},
            {"metadata", meta},
            {"items", items}};
  }
  w.Send(200, body.dump(), {{"Content-Type", "application/json"}});
}

void FakeApiServer::watch(const std::string& kind, const testing::HttpRequest& r,
                          testing::ResponseWriter& w) {
  int64_t from;
  std::chrono::steady_clock::time_point deadline;
  const std::optional<std::string> node = selectedNode(r);
  {
    std::lock_guard lk(mu_);
    ++watches_[kind];
    watchVersions_[kind].push_back(r.Query("resourceVersion"));
    selectors_[kind].push_back(r.Query("fieldSelector"));
    // Without a version the watch starts at the present and sends only later events.
    from = number(r.Query("resourceVersion"), rv_);
    deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(number(r.Query("timeoutSeconds"), 1800));
    // This must come before Begin: once the 200 has gone out, expiry can only be told inside the
    // stream.
    if (from < expiredBelow_ && expireAsStatus_) {
      return w.Send(410, status(410, "Expired", "too old resource version").dump());
    }
  }
  const std::string expired =
      json{{"type", "ERROR"}, {"object", status(410, "Expired", "too old resource version")}}.dump() + "\n";
  w.Begin(200, {{"Content-Type", "application/json"}});
  int64_t sent = from;
  while (!w.Gone()) {
    std::vector<std::string> lines;
    bool expire = false, stall = false, cut = false;
    {
      std::unique_lock lk(mu_);
      // The wait has no predicate: each wake-up, or 20 ms without one, runs a full pass, so a
      // vanished client or a passed deadline is noticed without any event.
      cv_.wait_for(lk, std::chrono::milliseconds(20));
      stall = stall_;
      cut = cut_;
      // Compares the starting version, not the last one sent, so a watch that is fully up to date
      // expires too.
      expire = from < expiredBelow_;
      if (!stall) {
        for (const Event& e : events_) {
          if (e.rv > sent && e.kind == kind && (!node || e.node.empty() || e.node == *node))
            lines.push_back(e.line);
        }
        // Also steps past events of the other kind or of other nodes, so they aren't scanned in
        // again. The max keeps a start beyond the newest event from moving back.
        if (!events_.empty()) sent = std::max(sent, events_.back().rv);
      }
    }
    // Skips the expiry and deadline checks as well. As sent hasn't moved, events held back go out
    // once the stall is lifted, unless the watch has expired by then.
    if (stall) continue;
    if (expire) {
      // As a status, the open stream just ends; the next watch from its old
      // version is then refused.
      if (!expireAsStatus_) w.Chunk(expired);
      return w.End();
    }
    for (const std::string& line : lines) {
      // Half a line without its newline, then a regular end of the response: the client is left
      // with an incomplete JSON text.
      if (cut) {
        w.Chunk(line.substr(0, line.size() / 2));
        return w.End();
      }
      if (!w.Chunk(line + "\n")) return;
    }
    // Checked after sending, so even a timeout of 0 gets one pass over the log.
    if (std::chrono::steady_clock::now() >= deadline) return w.End();
  }
}

json Pod(const std::string& ns, const std::string& name, const std::string& uid,
         const std::vector<std::pair<std::string, std::string>>& containers, const std::string& node) {
  // Explicit arrays, so a pod without containers gets [] instead of null.
  json specContainers = json::array(), statuses = json::array();
  bool running = true;
  for (const auto& [cname, id] : containers) {
    specContainers.push_back({{"name", cname}, {"image", "registry.example/" + cname + ":1.0"}});
    json st = {{"name", cname},     {"ready", !id.empty()},
               {"restartCount", 0}, {"image", "registry.example/" + cname + ":1.0"},
               {"imageID", ""},     {"started", !id.empty()}};
    // One container without an ID is enough to make the whole pod Pending, even if the others are
    // running.
    if (id.empty()) {
      running = false;
      st["state"] = {{"waiting", {{"reason", "ContainerCreating"}}}};
    } else {
      st["containerID"] = id;
      st["imageID"] = "registry.example/" + cname + "@sha256:0123";
      st["state"] = {{"running", {{"startedAt", "2024-05-01T10:00:00Z"}}}};
    }
    statuses.push_back(st);
  }
  return {{"kind", "Pod"},
          {"apiVersion", "v1"},
          {"metadata",
           {{"name", name},
            {"namespace", ns},
            {"uid", uid},
            {"creationTimestamp", "2024-05-01T10:00:00Z"},
            {"labels", {{"app", name}}}}},
          {"spec", {{"containers", specContainers}, {"nodeName", node}, {"restartPolicy", "Always"}}},
          {"status",
           {{"phase", running ? "Running" : "Pending"},
            {"podIP", "10.244.1.7"},
            {"hostIP", "10.0.0.11"},
            {"containerStatuses", statuses}}}};
}

json Node(const std::string& name, const std::string& uid,
          const std::vector<std::pair<std::string, std::string>>& addresses) {
  json as = json::array();
  for (const auto& [type, address] : addresses) as.push_back({{"type", type}, {"address", address}});
  return {
      {"kind", "Node"},
      {"apiVersion", "v1"},
      {"metadata", {{"name", name}, {"uid", uid}, {"labels", {{"kubernetes.io/hostname", name}}}}},
      {"spec", {{"podCIDR", "10.244.1.0/24"}}},
      {"status",
       {{"addresses", as},
        {"conditions", json::array({{{"type", "Ready"}, {"status", "True"}}})},
        {"nodeInfo", {{"kubeletVersion", "v1.29.4"}, {"containerRuntimeVersion", "containerd://1.7.13"}}}}}};
}

}  // namespace morvia::k8s::fake
