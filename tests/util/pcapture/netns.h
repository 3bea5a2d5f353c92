// Network namespaces for tests: made with iproute2, entered by the calling
// thread (threads it starts later stay inside), removed at the end.
#pragma once

#include <string>

#include "lib/util/fd/unique_fd.h"

namespace morvia::nettest {

// Runs `cmd` with /bin/sh; the exit status, output in `out` when given.
int Sh(const std::string& cmd, std::string* out = nullptr);

// Whether namespaces with veth pairs can be made here (root, iproute2).
bool Available();

class NetNs {
 public:
  // A fresh namespace named "mv<pid>_<tag>" with its loopback up.
  explicit NetNs(const std::string& tag);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& Name() const { return name_; }
  bool Ok() const { return ok_; }
  // Runs `cmd` inside; the exit status.
  int Exec(const std::string& cmd, std::string* out = nullptr) const;
  // Runs `cmd` inside and fails the current test when it does not succeed.
  void Must(const std::string& cmd) const;

 private:
  std::string name_;
  bool ok_ = false;
};

// Moves the calling thread into `ns` until destroyed.
class Enter {
 public:
  explicit Enter(const NetNs& ns);
  ~Enter();
  Enter(const Enter&) = delete;
  Enter& operator=(const Enter&) = delete;
  bool Ok() const { return ok_; }

 private:
  fd::UniqueFd home_;
  bool ok_ = false;
};

}  // namespace morvia::nettest
