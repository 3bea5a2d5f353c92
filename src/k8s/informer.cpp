/*
 * Keeps a local store of trimmed objects in step with one API server collection. run, on the
 * thread made by Start, lists until a list succeeds and then watches again and again; the WatchEnd
 * of each watch decides whether the next one goes on from resourceVersion_ or a new list comes
 * first. List and ApplyEvent change store_ and call the handlers on that same thread, without a
 * lock; mu_ guards stop_, which Stop sets from outside.
 */
#include "k8s/informer.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "k8s/json_fields.h"
#include "k8s/list_stream.h"

namespace morvia::k8s {

using nlohmann::json;
using result::Error;
using result::Status;
using Clock = std::chrono::steady_clock;

namespace {

// A page is parsed item by item, so its size costs no memory; the bound
// only ends a stream that never stops (a server that ignores `limit` sends
// the whole collection in one page).
constexpr std::size_t kMaxPageBytes = 1u << 30;
constexpr std::size_t kMaxObjectBytes = 16u << 20;
constexpr std::chrono::milliseconds kListTimeout{300000};
constexpr const char* kPageSize = "500";

// "status 403: pods is forbidden: ..." from an API Status body, without the body itself otherwise.
std::string describe(const http::Response& r) {
  std::string out = "status " + std::to_string(r.status);
  json status = json::parse(r.body, nullptr, false);
  std::string message = TextField(status, "message");
  if (!message.empty()) out += ": " + message.substr(0, 512);
  return out;
}

std::string uidOf(const json& obj) {
  const json& meta = Field(obj, "metadata");
  std::string uid = TextField(meta, "uid");
  // An object without a uid is keyed by namespace and name, as in "default/web"; List and
  // ApplyEvent both take their keys from here, so they meet on the same entry.
  return uid.empty() ? TextField(meta, "namespace") + "/" + TextField(meta, "name") : uid;
}

}  // namespace

Informer::Informer(std::shared_ptr<const ApiClient> client, InformerSpec spec, InformerTiming timing,
                   logger::Logger& log)
    : client_(std::move(client)),
      spec_(std::move(spec)),
      timing_(timing),
      log_(log),
      nextResync_(Clock::now() + timing.resyncPeriod),
      rng_(std::random_device{}()) {}

Informer::~Informer() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void Informer::Start() {
  // To be called once: assigning to a std::thread that is still joinable ends the process.
  thread_ = std::thread([this] { run(); });
}

void Informer::Stop() {
  std::lock_guard lk(mu_);
  // Set under the mutex, so a thread about to wait in sleepFor cannot miss the wake-up.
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

// Between half and one and a half times `d`: agents that failed together
// (an API server restart) do not come back together.
std::chrono::milliseconds Informer::jittered(std::chrono::milliseconds d) {
  std::uniform_real_distribution<double> f(0.5, 1.5);
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(d.count()) * f(rng_)));
}

void Informer::resyncIfDue() {
  auto now = Clock::now();
  if (now < nextResync_) return;
  nextResync_ = now + timing_.resyncPeriod;
  if (!spec_.onUpdate) return;
  for (const auto& [uid, obj] : store_) spec_.onUpdate(obj, obj);
}

std::string Informer::query() const {
  std::string q = spec_.path + "?";
  if (!spec_.fieldSelector.empty()) q += "fieldSelector=" + http::UrlEncode(spec_.fieldSelector) + "&";
  return q;
}

void Informer::apply(ObjectStore& store, const std::string& uid, json obj) {
  // try_emplace leaves obj untouched when the uid exists, which the comparison and the move below
  // depend on.
  auto [it, added] = store.try_emplace(uid, std::move(obj));
  if (added) {
    spec_.onAdd(it->second);
  } else if (it->second != obj) {
    json old = std::exchange(it->second, std::move(obj));
    if (spec_.onUpdate) spec_.onUpdate(old, it->second);
  }
}

Status Informer::List(ListFrom from) {
  // Pages collect here first, so a failure on a later page leaves store_ and resourceVersion_ as
  // they were.
  ObjectStore fresh;
  std::vector<std::string> order;
  std::string cont, rv;
  do {
    std::string q = query() + "limit=" + kPageSize;
    // A continued page carries its version in the token.
    if (!cont.empty()) {
      q += "&continue=" + http::UrlEncode(cont);
    } else if (from == ListFrom::kAny || (from == ListFrom::kNotOlder && resourceVersion_.empty())) {
      // Version 0 accepts whatever the server has cached; kLatest matches no branch and sends no
      // version, which asks for the most recent state.
      q += "&resourceVersion=0";
    } else if (from == ListFrom::kNotOlder) {
      q += "&resourceVersion=" + http::UrlEncode(resourceVersion_) + "&resourceVersionMatch=NotOlderThan";
    }
    bool badItem = false, tooLarge = false;
    std::size_t bytes = 0;
    ListStream stream(kMaxObjectBytes, [&](std::string_view item) {
      json obj = json::parse(item, nullptr, false);
      if (obj.is_discarded()) return !(badItem = true);
      std::optional<json> t = spec_.trim(obj);
      if (!t) return true;
      std::string uid = uidOf(*t);
      if (fresh.insert_or_assign(uid, std::move(*t)).second) order.push_back(uid);
      return true;
    });
    auto r = client_->Get(
        q,
        [&](std::string_view d) {
          if ((bytes += d.size()) > kMaxPageBytes) return !(tooLarge = true);
          return stream.Feed(d);
        },
        [this] { return !stopping(); }, kListTimeout);
    const std::string what = "list " + spec_.path + ": ";
    // Checked first, since Stop also ends the request and that is not a failed list.
    if (stopping()) return Error{"stopped"};
    if (!r.ok()) return Error{what + r.error().message};
    if (r->status != 200) return Error{what + describe(*r)};
    if (tooLarge) return Error{what + "page over " + std::to_string(kMaxPageBytes) + " bytes"};
    if (badItem) return Error{what + "invalid item"};
    if (!stream.Error().empty()) return Error{what + stream.Error()};
    // A cut answer would pass for a short list, and the objects missing from it would be reported
    // as deleted below.
    if (!stream.Complete()) return Error{what + "answer ended early"};
    json meta = json::parse(stream.Metadata(), nullptr, false);
    rv = TextField(meta, "resourceVersion");
    cont = TextField(meta, "continue");
  } while (!cont.empty());

  // Deletes go out before adds: a new node that took over the address of a gone one would
  // otherwise lose its map entry to the late DelNode.
  for (const auto& [uid, old] : store_) {
    if (!fresh.count(uid)) spec_.onDelete(old);
  }
  ObjectStore previous = std::exchange(store_, {});
  for (const std::string& uid : order) {
    json& obj = fresh[uid];
    auto old = previous.find(uid);
    // Putting the old object back lets apply compare: with a and b stored and b and c listed, a is
    // deleted, b is updated only if it differs, and c is added.
    if (old != previous.end()) store_.emplace(uid, std::move(old->second));
    apply(store_, uid, std::move(obj));
  }
  resourceVersion_ = rv;
  if (spec_.onListed) spec_.onListed(store_);
  return {};
}

std::optional<Informer::WatchEnd> Informer::ApplyEvent(std::string_view line) {
  json event = json::parse(line, nullptr, false);
  if (event.is_discarded() || !event.is_object()) {
    log_.Println(spec_.name, "invalid watch event of", line.size(), "bytes");
    return WatchEnd::kFailed;
  }
  std::string type = TextField(event, "type");
  const json& obj = Field(event, "object");
  if (type == "ERROR") {
    const json& code = Field(obj, "code");
    if (code.is_number_integer() && code.get<int64_t>() == 410) return WatchEnd::kExpired;
    log_.Println(spec_.name, "watch error:", TextField(obj, "message").substr(0, 512));
    return WatchEnd::kFailed;
  }
  if (type == "BOOKMARK") {
    // Moves the version forward without an object, so a quiet collection does not sit on an old
    // version until it expires.
    std::string rv = TextField(Field(obj, "metadata"), "resourceVersion");
    if (!rv.empty()) resourceVersion_ = rv;
    return std::nullopt;
  }
  if (type != "ADDED" && type != "MODIFIED" && type != "DELETED") {
    log_.Println(spec_.name, "unknown watch event type:", type.substr(0, 64));
    return std::nullopt;
  }
  std::optional<json> t = spec_.trim(obj);
  if (!t) return std::nullopt;
  // Read from the full object, because TrimPod and TrimNode drop the version.
  std::string rv = TextField(Field(obj, "metadata"), "resourceVersion");
  if (!rv.empty()) resourceVersion_ = rv;
  std::string uid = uidOf(*t);
  if (type == "DELETED") {
    // The stored state may name containers the final one does not.
    if (auto it = store_.find(uid); it != store_.end()) {
      json old = std::move(it->second);
      store_.erase(it);
      // With a and b stored and only a in the final object, both states are reported, so b is
      // removed too; equal states are reported once.
      if (old != *t) spec_.onDelete(old);
    }
    spec_.onDelete(*t);
    return std::nullopt;
  }
  apply(store_, uid, std::move(*t));
  return std::nullopt;
}

Informer::WatchEnd Informer::Watch() {
  // A watchTimeout of 300 gives a timeout of 300 to 600 seconds and a cutoff 30 seconds after it;
  // the spread keeps informers from ending their watches together.
  std::uniform_int_distribution<int64_t> pick(timing_.watchTimeout.count(), 2 * timing_.watchTimeout.count());
  auto timeout = std::chrono::seconds(std::max<int64_t>(1, pick(rng_)));
  // The server ends the watch at timeoutSeconds; one that does not is cut
  // a little later, so a stalled stream cannot hold the informer.
  auto cutoff = Clock::now() + timeout + std::min<std::chrono::seconds>(timing_.watchTimeout, std::chrono::seconds(30));
  std::string q = query() + "watch=1&allowWatchBookmarks=true&resourceVersion=" +
                  http::UrlEncode(resourceVersion_) + "&timeoutSeconds=" + std::to_string(timeout.count());
  std::string buffer;
  std::optional<WatchEnd> end;
  auto r = client_->Get(
      q,
      [&](std::string_view d) {
        buffer.append(d);
        std::size_t start = 0, nl;
        // Chunks need not end where events do: whole lines are applied, and an unfinished one
        // waits in buffer for the next chunk.
        while ((nl = buffer.find('\n', start)) != std::string::npos) {
          std::string_view line(buffer.data() + start, nl - start);
          start = nl + 1;
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          if (line.empty()) continue;
          end = ApplyEvent(line);
          if (end) return false;
        }
        buffer.erase(0, start);
        if (buffer.size() > kMaxObjectBytes) {
          log_.Println(spec_.name, "watch event over", kMaxObjectBytes, "bytes");
          end = WatchEnd::kFailed;
          return false;
        }
        return true;
      },
      [&] {
        // The thread is inside the request for the whole watch, so the resync has to run from this
        // callback.
        resyncIfDue();
        return !stopping() && Clock::now() < cutoff;
      },
      std::chrono::milliseconds(0));
  if (stopping()) return WatchEnd::kStopped;
  // Comes before the checks on r and buffer: a callback that ended the watch leaves its line in
  // buffer, which would look like a cut stream.
  if (end) return *end;
  if (!r.ok()) {
    log_.Println(spec_.name, "watch", spec_.path + ":", r.error().message);
    return WatchEnd::kDropped;
  }
  if (r->status == 410) return WatchEnd::kExpired;
  if (r->status != 200) {
    log_.Println(spec_.name, "watch", spec_.path + ":", describe(*r));
    return WatchEnd::kFailed;
  }
  if (!buffer.empty()) {
    // Cut inside an event: it was not applied, and the next watch from the
    // last version sees it again.
    log_.Println(spec_.name, "watch stream ended inside an event of", buffer.size(), "bytes");
    return WatchEnd::kDropped;
  }
  if (Clock::now() >= cutoff) {
    log_.Println(spec_.name, "watch stream stalled; listing again");
    return WatchEnd::kFailed;
  }
  return WatchEnd::kClosed;
}

void Informer::run() {
  std::chrono::milliseconds backoff = timing_.retryDelay;
  auto failed = [&] {
    bool more = sleepFor(jittered(backoff));
    // A delay of 1 second with a limit of 30 goes 1, 2, 4, 8, 16, 30, each jittered when slept.
    backoff = std::min(backoff * 2, timing_.maxRetryDelay);
    return more;
  };
  bool listed = false;
  ListFrom from = ListFrom::kAny;
  while (!stopping()) {
    try {
      if (!listed) {
        if (Status st = List(from); !st) {
          if (stopping()) return;
          log_.Println(spec_.name, st.error().message);
          if (!failed()) return;
          continue;
        }
        listed = true;
      }
      auto began = Clock::now();
      switch (Watch()) {
        case WatchEnd::kStopped:
          return;
        case WatchEnd::kClosed:
          // Reset after a watch that closed normally, not after a good list; otherwise a list that
          // works followed by a watch that fails would repeat at the shortest delay.
          backoff = timing_.retryDelay;
          // A server that ends watches at once is not asked again at once.
          if (Clock::now() - began < std::chrono::seconds(1) && !sleepFor(jittered(timing_.retryDelay))) return;
          break;
        case WatchEnd::kDropped:
          // listed stays true, so the next watch goes on from resourceVersion_ without a new list.
          if (!failed()) return;
          break;
        case WatchEnd::kExpired:
          listed = false;
          // A cached list could return a version that has expired as well, so this one asks for
          // the latest.
          from = ListFrom::kLatest;
          if (!sleepFor(jittered(timing_.retryDelay))) return;
          break;
        case WatchEnd::kFailed:
          listed = false;
          from = ListFrom::kNotOlder;
          if (!failed()) return;
          break;
      }
    } catch (const std::exception& e) {
      // An exception leaving the thread function would end the process, so it counts as a failed
      // pass and a new list follows.
      log_.Println(spec_.name, "informer pass failed:", e.what());
      listed = false;
      from = ListFrom::kNotOlder;
      if (!failed()) return;
    }
  }
}

}  // namespace morvia::k8s
