/*
 * Runs the collector server on a thread of the test process and keeps the packs it delivers, so
 * that tests can examine what the agent really sent. The constructor listens and starts serving,
 * and ConnectAgent then points the process-wide session at that address. Packs arrive through
 * OnPack on the server's side while the test reads copies through Packs, PacksOf and WaitFor, with
 * one mutex guarding the shared list. A small capturing logger keeps log lines in the same guarded
 * way.
 */
#include "common/support/local_collector.h"

#include "lib/lang/pack/log_sink_pack.h"
#include "lib/lang/pack/tag_count_pack.h"
#include "lib/net/secure/constants.h"
#include "lib/net/secure/net.h"
#include "lib/net/secure/security_master.h"
#include "lib/net/secure/session_config.h"
#include "tools/collector/access_key_maker.h"

namespace morvia::testsupport {

std::vector<std::string> CaptureLogger::Lines() const {
  std::lock_guard g(mu_);
  return lines_;
}

// Counts matching lines, not occurrences: a line containing the needle twice adds one.
size_t CaptureLogger::Count(const std::string& needle) const {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
  return n;
}

void CaptureLogger::Write(logger::EntryKind, std::string_view id, std::string_view text) {
  std::lock_guard g(mu_);
  lines_.push_back(std::string(id) + (id.empty() ? "" : " ") + std::string(text));
}

std::string CategoryOf(const collector::DecodedPack& p) {
  if (auto* t = dynamic_cast<const pack::TagCountPack*>(p.pack.get())) return t->Category;
  if (auto* l = dynamic_cast<const pack::LogSinkPack*>(p.pack.get())) return l->Category;
  return {};
}

LocalCollector::LocalCollector() {
  io::Bytes secret = collector::RandomBytes(16);
  accessKey_ = collector::MakeAccessKey(kPcode, secret);
  collector::CollectorOptions opt;
  // Port 0 lets the system pick a free port, which Address() reads back from the server.
  opt.listen = "127.0.0.1:0";
  opt.project = crypto::AccessKey{kPcode, secret};
  server_ = std::make_unique<collector::CollectorServer>(opt, *this, [](const std::string&) {});
  // Listening happens before the thread starts, so a failure throws here with no thread left to
  // join, and the port is known when the constructor returns.
  if (auto st = server_->Listen(); !st) throw std::runtime_error("collector listen: " + st.error().message);
  serve_ = std::thread([this] { server_->Serve(); });
}

LocalCollector::~LocalCollector() {
  // The order matters: the agent's session goes first, then the server is stopped so that Serve
  // can return, then the thread is joined. The thread uses server_ and this object, so it must end
  // before the members are destroyed.
  secure::ResetNet();
  server_->Stop();
  if (serve_.joinable()) serve_.join();
}

std::string LocalCollector::Address() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

void LocalCollector::ConnectAgent() {
  auto st = secure::StartNet({secure::WithAccessKey(accessKey_), secure::WithServers({Address()}),
                              secure::WithObjectName("test-agent")});
  if (!st) throw std::runtime_error("StartNet: " + st.error().message);
  // A zero in either number means the identity has not arrived yet.
  Eventually([] {
    auto& sm = secure::GetSecurityMaster();
    return sm.PCODE() != 0 && sm.OID() != 0;
  });
}

void LocalCollector::OnPack(const collector::AgentInfo&, uint8_t frameCode, const collector::DecodedPack& p) {
  std::lock_guard g(mu_);
  packs_.push_back(Received{frameCode, p});
}

std::vector<Received> LocalCollector::Packs() const {
  std::lock_guard g(mu_);
  return packs_;
}

std::vector<Received> LocalCollector::PacksOf(const std::string& name, const std::string& category) const {
  std::vector<Received> out;
  // Works on a copy, so the lock is not held while categories are compared.
  for (auto& r : Packs())
    if (r.pack.name == name && CategoryOf(r.pack) == category) out.push_back(r);
  return out;
}

// On timeout this returns whatever was found, possibly fewer than n, and it may also return more.
// Callers therefore check the size before indexing.
std::vector<Received> LocalCollector::WaitFor(const std::string& name, const std::string& category, size_t n,
                                              std::chrono::milliseconds timeout) const {
  std::vector<Received> out;
  auto lastPoke = std::chrono::steady_clock::now();
  Eventually(
      [&] {
        out = PacksOf(name, category);
        if (out.size() >= n) return true;
        // Unflushed packs wait in the writer for the next flushed one; the
        // agent's ping flushes every 5 seconds, the test pokes sooner.
        if (std::chrono::steady_clock::now() - lastPoke > std::chrono::milliseconds(200)) {
          lastPoke = std::chrono::steady_clock::now();
          auto& sm = secure::GetSecurityMaster();
          if (sm.PCODE() != 0 && sm.OID() != 0) {
            auto poke = std::make_shared<pack::TagCountPack>();
            // A category of its own keeps these extra packs out of the results for the categories
            // under test.
            poke->Category = "test_flush";
            poke->Pcode = sm.PCODE();
            poke->Oid = sm.OID();
            secure::Send(secure::NET_SECURE_HIDE, poke, true);
          }
        }
        return false;
      },
      timeout);
  return out;
}

void LocalCollector::Clear() {
  std::lock_guard g(mu_);
  packs_.clear();
}

}  // namespace morvia::testsupport
