/*
 * Reads and writes files, runs other programs and parses settings texts for the deployment tests.
 * A child process starts by fork and then execChild, whether the caller waits for it or leaves it
 * in the background, and decodeStatus turns each wait result into one number. Failures to open,
 * fork or parse are thrown as std::runtime_error, while a command that fails is reported through
 * its status. The parsers work on text already in memory, so a caller reads the file first.
 */
#include "deploy/deploy_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "lib/config/conffile/properties_reader.h"
#include "npm/config_keys.h"

namespace morvia::deploytest {

fs::path SourceDir() { return MORVIA_SOURCE_DIR; }
fs::path DeployDir() { return SourceDir() / "deploy"; }
std::string AgentBinary() { return MORVIA_AGENT; }
std::string CollectorBinary() { return MORVIA_COLLECTOR; }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

namespace {

// Child side of a fork: environment, redirections, exec. Never returns.
[[noreturn]] void execChild(const std::vector<std::string>& argv,
                            const std::map<std::string, std::string>& env, int outFd) {
  // Runs after the fork, so the added variables reach the new program while the parent's
  // environment stays as it was. An existing variable is overwritten.
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  int devnull = ::open("/dev/null", O_RDONLY);
  ::dup2(devnull, 0);
  ::dup2(outFd, 1);
  ::dup2(outFd, 2);
  // execvp wants a null-terminated array of char pointers. They point into the strings of argv,
  // which live until the exec replaces the process.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// Exit code 3 gives 3, and a death by SIGKILL gives 128 + 9 = 137, as a shell reports it. A
// program that could not be started shows as 127, from the _exit in execChild.
int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

CommandResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int fds[2];
  // With O_CLOEXEC both pipe ends close at the exec, but the copies dup2 puts on descriptors 1 and
  // 2 do not carry the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) execChild(argv, env, fds[1]);
  ::close(fds[1]);
  CommandResult r;
  char buf[4096];
  // End of file comes once no process holds the write end, which is why the parent closes its own
  // copy first. Reading everything before waitpid also matters: a child with more output than the
  // pipe holds would block and never exit.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = decodeStatus(st);
  return r;
}

// "command -v" is built into the shell, so it needs sh. The name goes into the script unquoted and
// must be a plain command name.
bool HaveTool(const std::string& name) {
  return Run({"sh", "-c", "command -v " + name + " >/dev/null"}).status == 0;
}

std::vector<std::string> UnknownToApt(const std::set<std::string>& names) {
  std::vector<std::string> argv{"apt-cache", "show", "--no-all-versions"};
  argv.insert(argv.end(), names.begin(), names.end());
  // The single call succeeds when apt knows every name. Otherwise each name is asked for alone to
  // find the ones that fail.
  if (names.empty() || Run(argv).status == 0) return {};
  std::vector<std::string> unknown;
  for (const auto& n : names) {
    if (Run({"apt-cache", "show", "--no-all-versions", n}).status != 0) unknown.push_back(n);
  }
  return unknown;
}

Background::Background(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const fs::path& log) {
  // Appends, so several processes given the same log keep the earlier output.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + log.string());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) execChild(argv, env, fd);
  ::close(fd);
}

Background::~Background() {
  // A negative status_ means the child has not been reaped yet.
  if (pid_ > 0 && status_ < 0) Stop(SIGKILL, 5000);
}

// Also reaps the child: the first call after its exit stores the status. Later calls return early
// and never wait on a pid the system may have given to another process.
bool Background::Running() {
  if (status_ >= 0) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = decodeStatus(st);
    return false;
  }
  return true;
}

// Polls Running every 20 ms, so the exit is both noticed and reaped there. A process that had
// already ended gets no signal, and its stored status is returned. One that dies of SIGTERM
// returns 128 + 15 = 143.
int Background::Stop(int sig, int timeoutMs) {
  if (!Running()) return status_;
  ::kill(pid_, sig);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = decodeStatus(st);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

ScratchDir::ScratchDir() {
  // mkdtemp writes the chosen name over the X characters, so it needs a modifiable string.
  std::string tmpl = (fs::temp_directory_path() / "morvia-deploy-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

const std::set<std::string>& AgentCapabilities() {
  static const std::set<std::string> caps{
      "CAP_BPF",          "CAP_PERFMON",    "CAP_NET_RAW",        "CAP_NET_ADMIN",
      "CAP_SYS_RESOURCE", "CAP_SYS_PTRACE", "CAP_DAC_READ_SEARCH"};
  return caps;
}

std::map<std::string, std::string> CommentedSettings(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // "#key=value" with no blank after the "#"; prose comments have one.
    if (line.size() < 3 || line[0] != '#' || !std::isalpha(static_cast<unsigned char>(line[1]))) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // For "#a.b=1" the "=" is at index 4, so the key is the 3 characters "a.b".
    std::string key = line.substr(1, eq - 1);
    // A blank in the key marks prose: "#see a = b" would give the key "see a " and is passed over.
    if (key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.") !=
        std::string::npos)
      continue;
    out[key] = line.substr(eq + 1);
  }
  return out;
}

std::map<std::string, std::string> ActiveSettings(const std::string& text) {
  auto props = conffile::ReadProperties(text);
  if (!props) throw std::runtime_error("properties syntax: " + props.error().message);
  return {props->begin(), props->end()};
}

std::vector<std::string> UnknownKeys(const std::string& text) {
  std::vector<std::string> unknown;
  // Active keys come first in the result. An unknown key found both active and commented is listed
  // twice.
  for (const auto& settings : {ActiveSettings(text), CommentedSettings(text)}) {
    for (const auto& [key, value] : settings) {
      if (npm::FindConfigKey(key) == nullptr) unknown.push_back(key);
    }
  }
  return unknown;
}

// Splits at the first "=", so "ExecStart=/x --a=b" keeps the value "/x --a=b". Blanks around keys
// and values are kept, and lines before the first section header go under the empty section name.
Ini ParseIni(const std::string& text) {
  Ini ini;
  std::string section, line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) throw std::runtime_error("not an INI line: " + line);
    ini[section][line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return ini;
}

// The port in the zeroed address is 0, which lets the kernel choose one, and getsockname reads the
// choice back. The socket is closed before returning, so the port is free for the caller but not
// reserved.
int FreeLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    throw std::runtime_error("no free port");
  }
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace morvia::deploytest
