// Decides from the kernel and distribution versions whether the kernel probes
// can run: mode 1 runs them, 2 means the kernel is too old, 3 unknown.
#pragma once

#include <string>

#include "lib/logger/logger.h"
#include "lib/util/result/result.h"

namespace morvia::npm {

struct KernelVersion {
  int major = -1;
  int minor = -1;
  std::string release;
};

// From the text of /proc/version: the third space-separated field.
result::Result<KernelVersion> ParseKernelVersion(const std::string& procVersion);
result::Result<KernelVersion> GetKernelVersion(const std::string& path = "/proc/version");

// 1 for the RHEL family, 2 for any other distribution.
int OsReleaseFamily(const std::string& osRelease);
result::Result<int> GetOSRelease(const std::string& path = "/etc/os-release");

struct ModeResult {
  int mode;
  std::string kernel;
};

struct ModeCheckFiles {
  std::string procVersion = "/proc/version";
  std::string osRelease = "/etc/os-release";
};

ModeResult NPMModeCheck(logger::Logger& log, int forcedRunMode, const ModeCheckFiles& files = {});

}  // namespace morvia::npm
