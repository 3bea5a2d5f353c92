#include "k8s/informer.h"

#include <algorithm>
#include <exception>
#include <unordered_set>
#include <vector>

namespace morvia::k8s {

using nlohmann::json;
using result::Error;
using result::Status;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxListBytes = 512u << 20;
constexpr std::size_t kMaxEventBytes = 64u << 20;
constexpr std::chrono::milliseconds kListTimeout{120000};
constexpr const char* kPageSize = "500";

std::string text(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json& member(const json& obj, const char* key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// "status 403: pods is forbidden: ..." from an API Status body, without the body itself otherwise.
std::string describe(const http::Response& r) {
  std::string out = "status " + std::to_string(r.status);
  json status = json::parse(r.body, nullptr, false);
  std::string message = text(status, "message");
  if (!message.empty()) out += ": " + message.substr(0, 512);
  return out;
}

}  // namespace

Informer::Informer(std::shared_ptr<const ApiClient> client, InformerSpec spec, InformerTiming timing,
                   logger::Logger& log)
    : client_(std::move(client)), spec_(std::move(spec)), timing_(timing), log_(log) {}

Informer::~Informer() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void Informer::Start() {
  thread_ = std::thread([this] { run(); });
}

void Informer::Stop() {
  std::lock_guard lk(mu_);
  stop_ = true;
  cv_.notify_all();
}

bool Informer::stopping() const {
  std::lock_guard lk(mu_);
  return stop_;
}

bool Informer::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, d, [this] { return stop_; });
}

std::string Informer::uidOf(const json& obj) {
  const json& meta = member(obj, "metadata");
  std::string uid = text(meta, "uid");
  return uid.empty() ? text(meta, "namespace") + "/" + text(meta, "name") : uid;
}

Status Informer::List() {
  std::unordered_map<std::string, json> fresh;
  std::vector<std::string> order;
  std::string cont, rv;
  do {
    std::string query = spec_.path + "?limit=" + kPageSize;
    if (!cont.empty()) query += "&continue=" + http::UrlEncode(cont);
    std::string body;
    bool tooLarge = false;
    auto r = client_->Get(
        query,
        [&](std::string_view d) {
          if (body.size() + d.size() > kMaxListBytes) return !(tooLarge = true);
          body.append(d);
          return true;
        },
        [this] { return !stopping(); }, kListTimeout);
    if (stopping()) return Error{"stopped"};
    if (!r.ok()) return Error{"list " + spec_.path + ": " + r.error().message};
    if (tooLarge) return Error{"list " + spec_.path + ": response too large"};
    if (r->status != 200) return Error{"list " + spec_.path + ": " + describe(*r)};
    json list = json::parse(body, nullptr, false);
    const json& items = member(list, "items");
    if (list.is_discarded() || !items.is_array()) return Error{"list " + spec_.path + ": not a list"};
    for (const json& item : items) {
      std::optional<json> t = spec_.trim(item);
      if (!t) continue;
      std::string uid = uidOf(*t);
      if (fresh.emplace(uid, std::move(*t)).second) order.push_back(uid);
    }
    const json& meta = member(list, "metadata");
    rv = text(meta, "resourceVersion");
    cont = text(meta, "continue");
  } while (!cont.empty());

  for (const auto& [uid, old] : store_) {
    if (!fresh.count(uid)) spec_.onDelete(old);
  }
  for (const std::string& uid : order) {
    if (!store_.count(uid)) spec_.onAdd(fresh[uid]);
  }
  store_ = std::move(fresh);
  resourceVersion_ = rv;
  return {};
}

std::optional<Informer::WatchEnd> Informer::ApplyEvent(std::string_view line) {
  json event = json::parse(line, nullptr, false);
  if (event.is_discarded() || !event.is_object()) {
    log_.Println(spec_.name, "invalid watch event of", line.size(), "bytes");
    return WatchEnd::kFailed;
  }
  std::string type = text(event, "type");
  const json& obj = member(event, "object");
  if (type == "ERROR") {
    const json& code = member(obj, "code");
    if (code.is_number_integer() && code.get<int64_t>() == 410) return WatchEnd::kExpired;
    log_.Println(spec_.name, "watch error:", text(obj, "message").substr(0, 512));
    return WatchEnd::kFailed;
  }
  if (type == "BOOKMARK") {
    std::string rv = text(member(obj, "metadata"), "resourceVersion");
    if (!rv.empty()) resourceVersion_ = rv;
    return std::nullopt;
  }
  if (type != "ADDED" && type != "MODIFIED" && type != "DELETED") {
    log_.Println(spec_.name, "unknown watch event type:", type.substr(0, 64));
    return std::nullopt;
  }
  std::optional<json> t = spec_.trim(obj);
  if (!t) return std::nullopt;
  std::string rv = text(member(obj, "metadata"), "resourceVersion");
  if (!rv.empty()) resourceVersion_ = rv;
  std::string uid = uidOf(*t);
  if (type == "DELETED") {
    store_.erase(uid);
    spec_.onDelete(*t);
    return std::nullopt;
  }
  auto [it, added] = store_.try_emplace(uid, *t);
  if (added) {
    spec_.onAdd(it->second);
  } else {
    it->second = std::move(*t);
  }
  return std::nullopt;
}

Informer::WatchEnd Informer::Watch(Clock::time_point deadline) {
  auto remaining = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
  int64_t secs = std::max<int64_t>(1, remaining.count() + 1);
  // The server ends the watch at timeoutSeconds; one that does not is cut
  // a little later, so a stalled stream cannot hold the informer.
  auto grace = std::min<std::chrono::milliseconds>(timing_.resyncPeriod, std::chrono::milliseconds(5000));
  auto cutoff = deadline + grace;
  std::string query =
      spec_.path + "?watch=1&allowWatchBookmarks=true&resourceVersion=" + http::UrlEncode(resourceVersion_) +
      "&timeoutSeconds=" + std::to_string(secs);
  std::string buffer;
  std::optional<WatchEnd> end;
  auto r = client_->Get(
      query,
      [&](std::string_view d) {
        buffer.append(d);
        std::size_t start = 0, nl;
        while ((nl = buffer.find('\n', start)) != std::string::npos) {
          std::string_view line(buffer.data() + start, nl - start);
          start = nl + 1;
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          if (line.empty()) continue;
          end = ApplyEvent(line);
          if (end) return false;
        }
        buffer.erase(0, start);
        if (buffer.size() > kMaxEventBytes) {
          log_.Println(spec_.name, "watch event over", kMaxEventBytes, "bytes");
          end = WatchEnd::kFailed;
          return false;
        }
        return true;
      },
      [&] { return !stopping() && Clock::now() < cutoff; }, std::chrono::milliseconds(0));
  if (stopping()) return WatchEnd::kStopped;
  if (end) return *end;
  if (!r.ok()) {
    log_.Println(spec_.name, "watch", spec_.path + ":", r.error().message);
    return WatchEnd::kFailed;
  }
  if (r->status == 410) return WatchEnd::kExpired;
  if (r->status != 200) {
    log_.Println(spec_.name, "watch", spec_.path + ":", describe(*r));
    return WatchEnd::kFailed;
  }
  if (!buffer.empty()) {
    // The stream ended inside an event.
    log_.Println(spec_.name, "watch stream ended inside an event of", buffer.size(), "bytes");
    return WatchEnd::kFailed;
  }
  if (Clock::now() >= cutoff) log_.Println(spec_.name, "watch stream stalled; listing again");
  return WatchEnd::kClosed;
}

void Informer::run() {
  std::chrono::milliseconds backoff = timing_.retryDelay;
  auto failed = [&] {
    bool more = sleepFor(backoff);
    backoff = std::min(backoff * 2, timing_.maxRetryDelay);
    return more;
  };
  while (!stopping()) {
    try {
      if (Status st = List(); !st) {
        if (stopping()) return;
        log_.Println(spec_.name, st.error().message);
        if (!failed()) return;
        continue;
      }
      auto deadline = Clock::now() + timing_.resyncPeriod;
      bool watchFailed = false;
      while (!stopping() && Clock::now() < deadline) {
        auto began = Clock::now();
        WatchEnd end = Watch(deadline);
        if (end == WatchEnd::kStopped) return;
        if (end == WatchEnd::kExpired) break;
        if (end == WatchEnd::kFailed) {
          watchFailed = true;
          break;
        }
        // A server that ends watches at once is not asked again at once.
        if (Clock::now() - began < std::chrono::seconds(1) && !sleepFor(timing_.retryDelay)) return;
      }
      if (watchFailed) {
        if (!failed()) return;
      } else {
        backoff = timing_.retryDelay;
      }
    } catch (const std::exception& e) {
      log_.Println(spec_.name, "informer pass failed:", e.what());
      if (!failed()) return;
    }
  }
}

}  // namespace morvia::k8s
