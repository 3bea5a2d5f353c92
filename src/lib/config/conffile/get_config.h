// The process-wide configuration.
#pragma once

#include <memory>

#include "lib/config/conffile/file_config.h"

namespace morvia::conffile {

// Creates, loads and starts watching the configuration on the first call; the
// options count only on that call. A file that cannot be used ends the process.
std::shared_ptr<FileConfig> GetConfig();
std::shared_ptr<FileConfig> GetConfig(FileConfigConfig conf);

// Stops the watcher and forgets the object; the next GetConfig makes a new one.
void Destroy();

}  // namespace morvia::conffile
