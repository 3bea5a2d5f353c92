// List-then-watch of one kind of object, with a local store keyed by UID.
// The collection is listed once; afterwards the informer follows the watch
// stream from the list's version, resumes a dropped or timed-out watch from
// the last version it saw (bookmarks keep that version fresh on a quiet
// stream), and lists again only when the server no longer has that version
// (410 Gone) or after an error, each time after a jittered wait. Additions,
// updates and deletions go to the handlers, those seen on the stream and
// those a re-list finds; every resync period the store is replayed to the
// update handler, without a request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "k8s/api_client.h"
#include "lib/logger/logger.h"
#include "lib/util/result/result.h"

namespace morvia::k8s {

// UID -> the trimmed object.
using ObjectStore = std::unordered_map<std::string, nlohmann::json>;

struct InformerSpec {
  std::string name;           // log id
  std::string path;           // collection path, e.g. /api/v1/pods
  std::string fieldSelector;  // e.g. spec.nodeName=node-a; empty: the whole collection
  // The parts of an object the handlers need, or nothing when the object is
  // not of the watched kind.
  std::function<std::optional<nlohmann::json>(const nlohmann::json&)> trim;
  std::function<void(const nlohmann::json&)> onAdd;
  // (old, new); the resync replays every object as (o, o).
  std::function<void(const nlohmann::json&, const nlohmann::json&)> onUpdate;
  std::function<void(const nlohmann::json&)> onDelete;
  // After every successful list, with the store it made (may be empty).
  std::function<void(const ObjectStore&)> onListed;
};

struct InformerTiming {
  std::chrono::milliseconds resyncPeriod{10000};
  // First wait after a failure (up to twice as long, jittered); doubles up
  // to maxRetryDelay.
  std::chrono::milliseconds retryDelay{1000};
  std::chrono::milliseconds maxRetryDelay{30000};
  // Watches ask the server to end them after a time between this and twice it.
  std::chrono::seconds watchTimeout{300};
};

class Informer {
 public:
  Informer(std::shared_ptr<const ApiClient> client, InformerSpec spec, InformerTiming timing,
           logger::Logger& log);
  ~Informer();  // stops and joins
  Informer(const Informer&) = delete;
  Informer& operator=(const Informer&) = delete;

  void Start();
  // Asks the thread to end; the destructor waits for it.
  void Stop();

  // Where a list reads from: the server's cache (first list), a version not
  // older than the last seen (after an error), or the latest state (after 410).
  enum class ListFrom { kAny, kNotOlder, kLatest };
  // One pass each; public for tests of the event handling.
  result::Status List(ListFrom from = ListFrom::kLatest);
  // kDropped: the stream broke off (resume from the last version);
  // kExpired: 410 Gone (list again); kFailed: an error (list again).
  enum class WatchEnd { kClosed, kDropped, kExpired, kFailed, kStopped };
  WatchEnd Watch();
  // Applies one line of a watch stream; a value when the watch must end.
  std::optional<WatchEnd> ApplyEvent(std::string_view line);
  const std::string& ResourceVersion() const { return resourceVersion_; }

 private:
  void run();
  bool sleepFor(std::chrono::milliseconds d);  // false when stopped
  std::chrono::milliseconds jittered(std::chrono::milliseconds d);
  bool stopping() const;
  void resyncIfDue();
  void apply(ObjectStore& store, const std::string& uid, nlohmann::json obj);
  std::string query() const;

  std::shared_ptr<const ApiClient> client_;
  InformerSpec spec_;
  InformerTiming timing_;
  logger::Logger& log_;

  ObjectStore store_;  // touched by the informer thread only
  std::string resourceVersion_;
  std::chrono::steady_clock::time_point nextResync_;
  std::minstd_rand rng_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace morvia::k8s
