/*
 * Prints one-line process listings by running the scanner's classification steps directly over a
 * snapshot of process ids. Both listings collect their entries first and hand them to one printer,
 * so a failed id listing still produces an empty line. Nothing here goes through ProcessScan, so
 * the scanner's record cache is neither read nor filled.
 */
#include "util/tagutil/listing.h"

#include <iostream>
#include <set>
#include <vector>

#include "util/procinfo/process.h"

namespace morvia::tagutil {

namespace {

void printJoined(const std::vector<std::string>& entries, std::ostream& out) {
  std::set<std::string> seen;
  bool first = true;
  for (const auto& e : entries) {
    // A repeated entry is dropped and the first one keeps its place.
    if (!seen.insert(e).second) continue;
    if (!first) out << '|';
    out << e;
    first = false;
  }
  out << '\n';
}

}  // namespace

void ProcessAllScan(const Scanner& scanner, std::ostream& out) {
  std::string host = GetHostName();
  if (host.empty()) host = "UNKNOWN";
  auto fs = scanner.Fs();
  auto pids = fs.Pids();
  std::vector<std::string> entries;
  if (pids) {
    for (int32_t pid : *pids) {
      // A process that ended since the listing was taken is left out.
      auto proc = procinfo::Process::Open(fs, pid);
      if (!proc) continue;
      auto name = proc->Name();
      if (!name) continue;
      ProcessInfo rec;
      rec.Pid = pid;
      rec.ProcessName = *name;
      (void)scanner.ProcessPostInfo(pid, *name, *proc, rec);
      // The tag comes from rec.ProcessName, not *name, because ProcessPostInfo may have put the
      // Java or Python program name there.
      std::string tag = scanner.TagName(rec.ProcessName);
      std::string type = scanner.TypeOf(tag);
      if (!scanner.CheckLists(tag)) continue;
      std::string app = scanner.AppNameFor(host, type, tag, nullptr, nullptr);
      entries.push_back(tag + "&" + type + "&" + app + "&" + std::to_string(pid));
    }
  }
  printJoined(entries, out);
}

void ProcessSimpleAllScan(const Scanner& scanner, std::ostream& out) {
  auto fs = scanner.Fs();
  auto pids = fs.Pids();
  std::vector<std::string> entries;
  if (pids) {
    int32_t kthreadd = 0;
    for (int32_t pid : *pids) {
      auto proc = procinfo::Process::Open(fs, pid);
      if (!proc) continue;
      auto name = proc->Name();
      if (name && *name == "kthreadd") {
        kthreadd = pid;
        break;
      }
    }
    for (int32_t pid : *pids) {
      auto proc = procinfo::Process::Open(fs, pid);
      if (!proc) continue;
      auto name = proc->Name();
      if (!name) continue;
      auto ppid = proc->Ppid();
      // kthreadd itself has another parent and passes this test, but its 8-byte name fails the
      // length test below.
      if (!ppid || *ppid == kthreadd) continue;  // kernel threads
      ProcessInfo rec;
      rec.Pid = pid;
      rec.ProcessName = *name;
      (void)scanner.ProcessPostInfo(pid, *name, *proc, rec);
      // The length is that of the resolved name: "java" has 4 bytes, but a process running
      // "app-server.jar" counts as 14 and is listed.
      if (rec.ProcessName.size() >= 10) entries.push_back(std::to_string(pid) + "&" + rec.ProcessName);
    }
  }
  printJoined(entries, out);
}

void ProcessAllScan() { ProcessAllScan(DefaultScanner(), std::cout); }
void ProcessSimpleAllScan() { ProcessSimpleAllScan(DefaultScanner(), std::cout); }

}  // namespace morvia::tagutil
