/*
 * Holds one shared configuration behind a mutex. The first GetConfig checks the file and starts
 * the watcher before publishing the object; a failed check ends the process instead.
 */
#include "lib/config/conffile/get_config.h"

#include <mutex>
#include <utility>

namespace morvia::conffile {

namespace {

struct Instance {
  std::mutex mu;
  std::shared_ptr<FileConfig> config;
};

// Never destroyed: tasks may still look settings up while the process exits.
Instance& TheInstance() {
  static Instance* instance = new Instance;
  return *instance;
}

}  // namespace

std::shared_ptr<FileConfig> GetConfig() { return GetConfig(FileConfigConfig{}); }

std::shared_ptr<FileConfig> GetConfig(FileConfigConfig conf) {
  Instance& in = TheInstance();
  std::lock_guard g(in.mu);
  if (in.config) return in.config;
  auto config = std::make_shared<FileConfig>(std::move(conf));
  auto st = config->Check();
  if (!st) ExitOnConfigError(st.error().message);
  config->StartWatcher();
  in.config = config;
  return config;
}

void Destroy() {
  std::shared_ptr<FileConfig> config;
  {
    Instance& in = TheInstance();
    std::lock_guard g(in.mu);
    // Taken out under the lock but stopped outside it: Stop joins the watcher, and an observer
    // there may itself be waiting in GetConfig.
    config.swap(in.config);
  }
  if (config) config->Stop();
}

}  // namespace morvia::conffile
