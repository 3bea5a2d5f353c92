// Texts the agent reads from /proc (of the host, of containers, of pods):
// socket tables, cgroup lines, a process's stat and the kernel version. The
// first byte picks the reader.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "npm/mode_check.h"
#include "util/netstats/portscan.h"
#include "util/procinfo/process.h"
#include "util/tagutil/cgroup.h"

using namespace morvia;

namespace {

// A proc tree of one process whose stat file holds the input.
const std::string& ProcRoot() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/mv_fuzz_proc_XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    ::mkdir((dir + "/77").c_str(), 0700);
    std::ofstream(dir + "/stat") << "cpu 1 2 3 4\nbtime 1700000000\n";
    return dir;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      std::istringstream in(text);
      for (uint16_t port : netstats::parseProcNetTCP(in).listen) (void)port;
      break;
    }
    case 1: {
      std::istringstream in(text);
      (void)netstats::parseProcNetUDP(in);
      break;
    }
    case 2: {
      tagutil::K8sUID uid;
      if (tagutil::ParseCgroupLine(text, uid) && uid.PodID.size() > text.size()) std::abort();
      break;
    }
    case 3:
      (void)npm::ParseKernelVersion(text);
      (void)npm::OsReleaseFamily(text);
      break;
    case 4: {
      std::ofstream(ProcRoot() + "/77/stat", std::ios::trunc) << text;
      auto p = procinfo::Process::Open(procinfo::ProcFs(ProcRoot()), 77);
      if (p) {
        (void)p->Ppid();
        (void)p->CPUPercent();
      }
      break;
    }
  }
  return 0;
}
