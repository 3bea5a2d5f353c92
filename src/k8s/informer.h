// List-then-watch of one kind of object over all namespaces, with a local
// store keyed by UID. Additions and deletions go to the handlers: those seen
// on the watch stream, and those a re-list finds (a deletion found by a
// re-list carries the last state the store holds). Updates of known objects
// change the store only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "k8s/api_client.h"
#include "lib/logger/logger.h"
#include "lib/util/result/result.h"

namespace morvia::k8s {

struct InformerSpec {
  std::string name;  // log id
  std::string path;  // collection path, e.g. /api/v1/pods
  // The parts of an object the handlers need, or nothing when the object is
  // not of the watched kind.
  std::function<std::optional<nlohmann::json>(const nlohmann::json&)> trim;
  std::function<void(const nlohmann::json&)> onAdd;
  std::function<void(const nlohmann::json&)> onDelete;
};

struct InformerTiming {
  std::chrono::milliseconds resyncPeriod{10000};
  std::chrono::milliseconds retryDelay{1000};
  std::chrono::milliseconds maxRetryDelay{30000};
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

  // One pass each; public for tests of the event handling.
  result::Status List();
  enum class WatchEnd { kClosed, kExpired, kFailed, kStopped };
  WatchEnd Watch(std::chrono::steady_clock::time_point deadline);
  // Applies one line of a watch stream; a value when the watch must end.
  std::optional<WatchEnd> ApplyEvent(std::string_view line);

 private:
  void run();
  bool sleepFor(std::chrono::milliseconds d);  // false when stopped
  bool stopping() const;
  static std::string uidOf(const nlohmann::json& obj);

  std::shared_ptr<const ApiClient> client_;
  InformerSpec spec_;
  InformerTiming timing_;
  logger::Logger& log_;

  std::unordered_map<std::string, nlohmann::json> store_;  // touched by the informer thread only
  std::string resourceVersion_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace morvia::k8s
