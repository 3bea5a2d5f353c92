// morvia-collector: a local collector for morvia-vozi agents.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "lib/util/crypto/access_key.h"
#include "lib/util/dateutil/server_time.h"
#include "lib/util/oidutil/name_params.h"
#include "tools/collector/access_key_maker.h"
#include "tools/collector/collector_server.h"
#include "tools/collector/live_view.h"
#include "tools/collector/sinks.h"

namespace {

using namespace morvia;
using namespace morvia::collector;

constexpr const char* kUsage = R"(Usage:
  morvia-collector [options]
  morvia-collector keygen --pcode N [--secret-file FILE] [--out FILE]

Listens for morvia-vozi agents of one project, answers their key exchanges
and time syncs, decodes every pack they send and shows it.

Options:
  --listen HOST:PORT   address to listen on (default 127.0.0.1:6600)
  --key-file FILE      file holding the project's access key (first line);
                       default: the environment variable MORVIA_ACCESSKEY,
                       else the agent's own variable accesskey
  --output FILE        one JSON line per received pack, appended to FILE
                       (created with mode 0600; it holds command lines);
                       "-" writes to standard output
  --view, --no-view    live view of the latest minute's sessions and traces
                       (default: on when standard output is a terminal and
                       --output is not "-")
  --view-rows N        session rows per agent in the view (default 30)
  --rules FILE         answer the agents' "get" for tag rules from this YAML
                       rule file (read at every request)
  --max-frame BYTES    largest accepted frame payload (default 67108864)
  --idle-timeout SEC   drop an agent that sent nothing for SEC seconds
                       (default 300)
  --allow-plain        accept agents at cipher level 0 (no protection at all;
                       refused by default)
  --max-connections N  agents served at once (default 256)
  --max-per-address N  agents served at once from one address (default 16)
  --tls-cert FILE      speak TLS with this certificate (PEM, chain first)
  --tls-key FILE       its private key (default: in the certificate file)
  --tls-client-ca FILE require agents to present a certificate of this CA
  -h, --help           this text

keygen makes an access key for the agent's accesskey setting:
  --pcode N            the project code, a number above 0
  --secret-file FILE   the project secret (the file's bytes, blanks at the
                       ends removed); default: 16 random bytes
  --out FILE           write the key to a new FILE (mode 0600) instead of
                       standard output; an existing FILE is left alone

Without --output and without the view, JSON lines go to standard output.
Diagnostics go to standard error (into the view's event list when it is on).
)";

// Returns exit status 2, so callers can report the problem and leave in a single return statement.
int usageError(const std::string& msg) {
  std::cerr << "morvia-collector: " << msg << "\n(see morvia-collector --help)\n";
  return 2;
}

// On a failed open *out keeps its former content. Binary mode matters to keygen, which takes the
// secret from the bytes as they stand.
bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// The whole string has to be consumed: "12x", "+5", " 5" and an empty string are refused, as is a
// number too large for T. Without the pointer test "12x" would be read as 12.
template <class T>
bool parseNumber(const std::string& s, T* out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

int keygen(int argc, char** argv) {
  int64_t pcode = 0;
  std::string secretFile, outFile;
  // Starts at 2 because argv[1] is the word keygen itself.
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the following argument as the option's value and moves i past it. With none left it
    // returns false, so the option's branch is not entered and the chain ends in the error at its
    // bottom.
    auto next = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--pcode" && next(&v)) {
      if (!parseNumber(v, &pcode) || pcode <= 0) return usageError("--pcode needs a number above 0");
    } else if (a == "--secret-file" && next(&v)) {
      secretFile = v;
    } else if (a == "--out" && next(&v)) {
      outFile = v;
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      return usageError("unknown keygen argument " + a);
    }
  }
  // Zero is still the initial value here, so this catches a command line without --pcode.
  if (pcode <= 0) return usageError("keygen needs --pcode");
  io::Bytes secret;
  if (!secretFile.empty()) {
    std::string text;
    if (!readFile(secretFile, &text)) return usageError("cannot read " + secretFile);
    // t is a view into text and owns nothing; the bytes are copied into secret while text is still
    // alive.
    const std::string_view t = oidutil::Trim(text);
    secret.assign(t.begin(), t.end());
    if (secret.empty()) return usageError("the secret file is empty");
  } else {
    secret = RandomBytes(16);
  }
  // The newline ends the line that accessKey later cuts off when it reads the file back.
  const std::string key = MakeAccessKey(pcode, secret) + "\n";
  if (outFile.empty()) {
    std::cout << key;
    return 0;
  }
  // A new file only: an existing one keeps its content and whoever may read it.
  const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A write of fewer bytes than asked for counts as a failure too, because a truncated key would
  // be of no use.
  if (fd < 0 || ::write(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size())) {
    if (fd >= 0) ::close(fd);
    return usageError("cannot write " + outFile + ": " + std::strerror(errno));
  }
  ::close(fd);
  return 0;
}

// Looks in the key file first, then MORVIA_ACCESSKEY, then accesskey. A key file that was given
// but proves empty is an error and does not fall back to the environment, while an empty
// MORVIA_ACCESSKEY does move on to accesskey. The result is empty exactly when *err has been set.
std::string accessKey(const std::string& keyFile, std::string* err) {
  std::string text;
  if (!keyFile.empty()) {
    if (!readFile(keyFile, &text)) {
      *err = "cannot read the key file " + keyFile;
      return {};
    }
    // Without a newline find returns npos, and substr then keeps the whole text.
    text = text.substr(0, text.find('\n'));
  } else if (const char* v = std::getenv("MORVIA_ACCESSKEY"); v != nullptr && *v != '\0') {
    text = v;
  } else if (const char* w = std::getenv("accesskey"); w != nullptr) {
    text = w;
  }
  text = std::string(oidutil::Trim(text));
  if (text.empty()) *err = "no access key: give --key-file or set MORVIA_ACCESSKEY";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "keygen") return keygen(argc, argv);

  CollectorOptions opt;
  std::string keyFile, output;
  int view = -1;  // -1: decide by the terminal
  size_t viewRows = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // As in keygen, an option whose value is missing falls through to the final else, hence
    // "incomplete" in that message.
    auto next = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string v;
    int64_t n = 0;
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--listen" && next(&v)) {
      opt.listen = v;
    } else if (a == "--key-file" && next(&v)) {
      keyFile = v;
    } else if (a == "--output" && next(&v)) {
      output = v;
    } else if (a == "--view") {
      view = 1;
    } else if (a == "--no-view") {
      view = 0;
    } else if (a == "--view-rows" && next(&v)) {
      if (!parseNumber(v, &viewRows) || viewRows == 0)
        return usageError("--view-rows needs a number above 0");
    } else if (a == "--rules" && next(&v)) {
      opt.rulesPath = v;
    } else if (a == "--max-frame" && next(&v)) {
      // The number is parsed into 64 bits and checked before the cast, so a value above INT32_MAX
      // is refused and cannot wrap into a small or negative limit.
      if (!parseNumber(v, &n) || n < 1024 || n > INT32_MAX) return usageError("--max-frame out of range");
      opt.maxFrame = static_cast<int32_t>(n);
    } else if (a == "--tls-cert" && next(&v)) {
      opt.tlsCert = v;
    } else if (a == "--tls-key" && next(&v)) {
      opt.tlsKey = v;
    } else if (a == "--tls-client-ca" && next(&v)) {
      opt.tlsClientCa = v;
    } else if (a == "--allow-plain") {
      opt.allowPlain = true;
    } else if (a == "--max-connections" && next(&v)) {
      if (!parseNumber(v, &n) || n < 1 || n > 100000) return usageError("--max-connections out of range");
      opt.maxConnections = static_cast<int>(n);
    } else if (a == "--max-per-address" && next(&v)) {
      if (!parseNumber(v, &n) || n < 1 || n > 100000) return usageError("--max-per-address out of range");
      opt.maxPerAddress = static_cast<int>(n);
    } else if (a == "--idle-timeout" && next(&v)) {
      if (!parseNumber(v, &n) || n < 1 || n > 86400) return usageError("--idle-timeout out of range");
      // The upper limit of 86400 seconds makes 86400000 milliseconds, which fits in 32 bits.
      opt.idleTimeoutMs = static_cast<int32_t>(n * 1000);
    } else {
      return usageError("unknown or incomplete argument " + a);
    }
  }

  std::string err;
  const std::string key = accessKey(keyFile, &err);
  if (key.empty()) return usageError(err);
  try {
    // Parse reports a bad key by throwing; it is turned into a usage error here. The message
    // leaves out the key text.
    opt.project = crypto::Parse(key);
  } catch (const std::exception&) {
    return usageError("the access key cannot be decoded");
  }
  if (opt.project.pcode == 0) return usageError("the access key holds no project code");

  // With neither view option, a terminal and "--output log" give both view and file, while a pipe
  // without --output gives no view and JSON on standard output. An explicit --view or --no-view
  // skips this choice.
  if (view < 0) view = ::isatty(STDOUT_FILENO) && output != "-" ? 1 : 0;
  if (view == 1 && output == "-") return usageError("the view and JSON on standard output do not mix");
  // This has to follow the choice of the view, as it depends on the outcome: without a view and
  // without a file the packs would be shown nowhere.
  if (view == 0 && output.empty()) output = "-";

  std::FILE* out = nullptr;
  if (output == "-") {
    out = stdout;
  } else if (!output.empty()) {
    // Opened by hand because fopen cannot set the mode: 0600 applies when the file is created, and
    // an existing file keeps its own. O_NOFOLLOW makes the open fail if the last part of the path
    // is a symbolic link.
    const int fd = ::open(output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    out = fd < 0 ? nullptr : ::fdopen(fd, "a");
    if (out == nullptr) {
      // When fdopen fails the descriptor still belongs to this function; when it succeeds the
      // stream owns it and the fclose at the end closes both.
      if (fd >= 0) ::close(fd);
      return usageError("cannot open " + output + ": " + std::strerror(errno));
    }
  }

  // Signals are taken by one task; every other task starts with them blocked.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Threads inherit the mask of the thread that starts them, so this must come before any is
  // started. A thread with the signals unblocked could receive SIGTERM and end the process without
  // the orderly stop below.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  LiveView liveView(viewRows);
  FanOut sinks;
  std::unique_ptr<JsonLineSink> json;
  if (out != nullptr) {
    json = std::make_unique<JsonLineSink>(out);
    // The fan-out gets a plain pointer; json keeps ownership and must stay alive while packs are
    // being delivered.
    sinks.Add(json.get());
  }
  ViewSink viewSink(liveView);
  if (view == 1) sinks.Add(&viewSink);

  // With the view on, lines go to its event list, as text on standard error would be mixed into
  // the redrawn screen. AddEvent escapes control characters itself, so Printable is called only in
  // the other branch.
  auto log = [&](const std::string& line) {
    if (view == 1) {
      liveView.AddEvent(line, dateutil::SystemNow());
    } else {
      std::cerr << "morvia-collector: " << Printable(line) << std::endl;
    }
  };
  CollectorServer server(opt, sinks, log);
  // Listening comes before the threads below are started, so a failure can simply return; leaving
  // main with a joinable std::thread would terminate the process.
  result::Status st = server.Listen();
  if (!st.ok()) {
    std::cerr << "morvia-collector: " << st.error().message << "\n";
    return 1;
  }
  std::cerr << "morvia-collector: listening on " << opt.listen << " (port " << server.Port() << "), project "
            << opt.project.pcode << std::endl;

  std::atomic<bool> done{false};
  std::thread signalTask([&] {
    int sig = 0;
    // Waits until SIGINT or SIGTERM is pending and takes it, which works because both are blocked.
    // The flag tells a real request to stop from the wake-up sent at shutdown.
    sigwait(&sigs, &sig);
    if (!done.load()) server.Stop();
  });
  std::thread viewTask;
  if (view == 1) {
    viewTask = std::thread([&] {
      while (!done.load()) {
        // The two sequences move the cursor to the top left and clear the screen. They are added
        // here because Render returns text without terminal codes.
        const std::string screen = "\x1b[H\x1b[2J" + liveView.Render(dateutil::SystemNow());
        std::fwrite(screen.data(), 1, screen.size(), stdout);
        std::fflush(stdout);
        // Ten short sleeps redraw about once a second yet let the thread notice done within
        // roughly 100 ms, so the join at shutdown is quick.
        for (int i = 0; i < 10 && !done.load(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  server.Serve();
  // Set before the signal task is woken, so that it finds done true and skips Stop, and before the
  // join, as the view loop ends only on this flag.
  done.store(true);
  if (viewTask.joinable()) viewTask.join();
  // Wake the signal task if the server ended on its own.
  pthread_kill(signalTask.native_handle(), SIGTERM);
  signalTask.join();
  // Standard output was not opened here and is left alone. A file is closed only after Serve has
  // returned and the threads above are joined.
  if (out != nullptr && out != stdout) std::fclose(out);
  std::cerr << "morvia-collector: stopped" << std::endl;
  return 0;
}
