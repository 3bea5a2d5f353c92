// What the agent knows about one process: its names, classification,
// application, command line and where it runs.
#pragma once

#include <cstdint>
#include <string>

namespace morvia::tagutil {

inline constexpr const char* kTemporaryProcess = "Temporary Process";

struct ProcessInfo {
  int32_t Pid = 0;              // -1 for the placeholder record
  std::string ProcessName;      // the Java or Python program name for those
  std::string ProcessTagName;   // first match of the tag expression, else the name
  std::string ProcessType;      // keyword table entry of the tag name, else the tag name
  std::string AppName;
  std::string LanguageType;     // "java", "python", "go", "c/c++", "bash script" or empty
  std::string AddInfoType;      // framework keyword (and Java name)
  std::string CmdLine;
  std::string HostName;         // the host tag
  std::string Namespace;
  std::string PodName;
  std::string ContainerName;
  std::string PodID;
  std::string ContainerID;
};

}  // namespace morvia::tagutil
