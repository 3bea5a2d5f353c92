/*
 * Creates and deletes network namespaces by running iproute2 commands through the shell, and moves
 * a thread into one with setns. Commands run inside a namespace go through "ip netns exec" and do
 * not need the caller to have entered it.
 */
#include "util/pcapture/netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace morvia::nettest {

int Sh(const std::string& cmd, std::string* out) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  std::array<char, 512> buf;
  std::string text;
  while (fgets(buf.data(), buf.size(), p) != nullptr) text += buf.data();
  int st = pclose(p);
  if (out) *out = text;
  // A command ended by a signal gives -1, as does a failed popen.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool Available() {
  static int cached = -1;
  if (cached < 0) {
    std::string name = "mv" + std::to_string(getpid()) + "_probe";
    // Probes once per process: -1 means not tried yet. The delete below also runs after a partial
    // failure.
    cached = geteuid() == 0 && Sh("ip netns add " + name) == 0 &&
             Sh("ip link add name p0 netns " + name + " type veth peer name p1 netns " + name) == 0;
    Sh("ip netns del " + name);
  }
  return cached == 1;
}

NetNs::NetNs(const std::string& tag) : name_("mv" + std::to_string(getpid()) + "_" + tag) {
  // Clears a leftover of the same name, which a reused process id could bring; failure is expected
  // and ignored.
  Sh("ip netns del " + name_);
  ok_ = Sh("ip netns add " + name_) == 0 && Exec("ip link set lo up") == 0;
}

NetNs::~NetNs() {
  // A parallel "ip netns add" elsewhere can make a delete fail for a moment.
  std::string out;
  for (int i = 0; i < 5; ++i) {
    if (Sh("ip netns del " + name_, &out) == 0) return;
    usleep(100000);
  }
  std::fprintf(stderr, "ip netns del %s: %s\n", name_.c_str(), out.c_str());
}

int NetNs::Exec(const std::string& cmd, std::string* out) const {
  return Sh("ip netns exec " + name_ + " " + cmd, out);
}

void NetNs::Must(const std::string& cmd) const {
  std::string out;
  int rc = Exec(cmd, &out);
  if (rc != 0) ADD_FAILURE() << "in " << name_ << ": " << cmd << " -> " << rc << ": " << out;
}

// A namespace belongs to a thread, so the way back is taken from thread-self and not from the
// whole process.
Enter::Enter(const NetNs& ns) : home_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  fd::UniqueFd target(open(("/var/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC));
  ok_ = home_ && target && setns(target.Get(), CLONE_NEWNET) == 0;
}

Enter::~Enter() {
  if (home_) setns(home_.Get(), CLONE_NEWNET);
}

}  // namespace morvia::nettest
