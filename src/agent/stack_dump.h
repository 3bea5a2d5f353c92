// On SIGSEGV or SIGABRT the worker writes the stack of every thread into
// <home>/logs/stack-<yyyyMMdd>.dump and ends with status 1.
#pragma once

#include <string>

namespace morvia::agent {

// Installs the handlers and starts the dump task. Call once, early.
void StartStackDumpTask();

// Writes the stacks of all threads of this process as text to fd.
void WriteAllStacks(int fd);

// "<home>/logs/stack-<yyyyMMdd>.dump" for the current server-adjusted date.
std::string StackDumpPath(const std::string& home);

}  // namespace morvia::agent
