// The agent's executable: supervisor without arguments, worker with
// "foreground", and a few one-shot commands.
#include <iostream>
#include <string>

#include "agent/build_info.h"
#include "agent/supervisor.h"
#include "agent/version.h"
#include "agent/worker.h"

namespace {

int RunWorkerRole() {
  morvia::agent::WorkerHooks hooks;
  hooks.isOK = [](morvia::logger::Logger&) { return true; };
  return morvia::agent::RunWorker(hooks);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace morvia::agent;
  if (argc < 2) return RunSupervisor(argv[0]);
  const std::string arg = argv[1];
  if (arg == "foreground") return RunWorkerRole();
  if (arg == "-v" || arg == "--verion") {
    PrintVersion(std::cout, kVersion, kCommitHash);
    return 0;
  }
  if (arg == "-h" || arg == "--help") {
    std::cout << kHelpText;
    return 0;
  }
  return 0;
}
