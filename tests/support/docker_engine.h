// A real Docker Engine for tests: containerd and dockerd started with private
// paths and sockets, no bridge and no firewall rules, so nothing touches the
// host's network; stopped by their process ids.
#pragma once

#include <sys/types.h>

#include <string>

namespace morvia::testsupport {

class DockerEngine {
 public:
  struct Options {
    // Images, layers and build cache; empty: below the scratch directory, gone
    // with the engine. A directory kept across runs keeps the build cache.
    std::string dataRoot;
  };

  DockerEngine() = default;
  ~DockerEngine() { Stop(); }
  DockerEngine(const DockerEngine&) = delete;
  DockerEngine& operator=(const DockerEngine&) = delete;

  // False, with the reason in Why(), when the daemons cannot start here.
  bool Start(const Options& options);
  // Removes every container first (dockerd waits for running ones otherwise),
  // then stops the daemons and clears what they leave in /run and cgroupfs.
  void Stop();

  bool Up() const { return up_; }
  const std::string& Why() const { return why_; }
  // As DOCKER_HOST names it.
  std::string Host() const { return "unix://" + dir_ + "/docker.sock"; }
  std::string ContainerdSocket() const { return dir_ + "/containerd.sock"; }
  // The Debian client with -H, ready to take a command in a shell line.
  std::string Client() const { return "/usr/bin/docker -H " + Host(); }
  const std::string& ScratchDir() const { return dir_; }
  pid_t Dockerd() const { return dockerd_; }

 private:
  bool up_ = false;
  std::string why_;
  std::string dir_;
  std::string dataRoot_;
  pid_t containerd_ = -1, dockerd_ = -1;
  bool hadRunDocker_ = false, hadRunContainerd_ = false;
};

}  // namespace morvia::testsupport
