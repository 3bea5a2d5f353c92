// The frames over TLS, against the local collector with certificates this
// test makes: a good chain connects, a wrong name or an unknown CA does not.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "lib/net/secure/constants.h"
#include "lib/net/secure/test_support.h"
#include "lib/net/secure/tls.h"
#include "support/eventually.h"
#include "tools/collector/collector_server.h"

namespace morvia::secure {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// As the agent and the collector do at start: OpenSSL writes to its socket
// with write(), and a peer that hangs up in the handshake (a refused agent)
// would otherwise end the process with SIGPIPE.
const bool kPipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

// Owns its key from construction to destruction. Pass it by reference, as Make does: a copy would
// hold the same raw pointer and free it twice.
struct Key {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  ~Key() { EVP_PKEY_free(k); }
};

// Starts as an empty certificate that Make fills in; ownership works as for Key.
struct Cert {
  X509* x = X509_new();
  ~Cert() { X509_free(x); }
};

// A certificate for cn with the given subject names, signed by issuer (itself when null).
void Make(Cert& c, const Key& key, const char* cn, const Cert* issuer, const Key& signer, bool ca,
          const std::string& altNames) {
  // The version field counts from zero, so 2 means X.509 v3, the version that may carry the
  // extensions added below.
  X509_set_version(c.x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.x), std::rand());
  // Offsets are seconds from now: valid since an hour ago, which tolerates small clock
  // differences, and for one more day.
  X509_gmtime_adj(X509_getm_notBefore(c.x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.x), 86400);
  X509_set_pubkey(c.x, key.k);
  X509_NAME* name = X509_get_subject_name(c.x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // The issuer's subject is copied here, so an issuer has to be filled in by its own Make call
  // first. A self-signed certificate uses the name just added to it.
  X509_set_issuer_name(c.x, issuer ? X509_get_subject_name(issuer->x) : name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? issuer->x : c.x, c.x, nullptr, nullptr, 0);
  // X509_add_ext appends a copy (-1 means at the end), so the extension made here still has to be
  // freed.
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(c.x, e, -1);
    X509_EXTENSION_free(e);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!altNames.empty()) add(NID_subject_alt_name, altNames.c_str());
  // Signing comes last because the signature covers every field and extension set above. For a
  // chain that verifies, signer must be the issuer's key, or the certificate's own key when issuer
  // is null.
  X509_sign(c.x, signer.k, EVP_sha256());
}

class Pki {
 public:
  Pki() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mv_tls_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    Make(ca_, caKey_, "morvia test CA", nullptr, caKey_, true, "");
    Make(server_, serverKey_, "collector", &ca_, caKey_, false, "DNS:localhost,IP:127.0.0.1");
    Make(client_, clientKey_, "agent", &ca_, caKey_, false, "");
    // Signs nothing but itself, so trusting only this CA makes the collector's certificate
    // unverifiable.
    Make(otherCa_, otherKey_, "another CA", nullptr, otherKey_, true, "");
    write("ca.pem", ca_.x, nullptr);
    write("other-ca.pem", otherCa_.x, nullptr);
    // Certificate and private key share one PEM file, so the tests configure a single path for
    // each side.
    write("server.pem", server_.x, serverKey_.k);
    write("client.pem", client_.x, clientKey_.k);
  }
  ~Pki() { fs::remove_all(dir_); }
  std::string File(const char* name) const { return dir_ + "/" + name; }

 private:
  void write(const char* name, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(File(name).c_str(), "w");
    PEM_write_X509(f, cert);
    // With no cipher given the key is written unencrypted, so loading it needs no passphrase.
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
  std::string dir_;
  Key caKey_, serverKey_, clientKey_, otherKey_;
  Cert ca_, server_, client_, otherCa_;
};

// The counter is atomic because the test polls it while the collector serves on another thread.
class CountingSink : public collector::PackSink {
 public:
  void OnPack(const collector::AgentInfo&, uint8_t, const collector::DecodedPack&) override { ++packs; }
  std::atomic<int> packs{0};
};

class TlsCollector {
 public:
  explicit TlsCollector(const Pki& pki, bool requireClient = false) {
    collector::CollectorOptions o;
    // Port 0 lets the system pick a free port; Address reports the one actually bound.
    o.listen = "127.0.0.1:0";
    o.project = testing::TestProject();
    o.tlsCert = pki.File("server.pem");
    if (requireClient) o.tlsClientCa = pki.File("ca.pem");
    server_ = std::make_unique<collector::CollectorServer>(o, sink, [](const std::string&) {});
    // Listening before the thread starts means the port is known, and connections can queue, as
    // soon as the constructor returns.
    EXPECT_TRUE(server_->Listen().ok());
    task_ = std::thread([this] { server_->Serve(); });
  }
  ~TlsCollector() {
    // Stop has to come before join, which waits for Serve to return. The sink is declared before
    // server_, so it is destroyed after it.
    server_->Stop();
    task_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  uint64_t KeyExchanges() const { return server_->KeyExchanges(); }
  uint64_t Refused() const { return server_->Refused(); }
  CountingSink sink;

 private:
  std::unique_ptr<collector::CollectorServer> server_;
  std::thread task_;
};

TEST(Tls, FramesGoOverAVerifiedConnection) {
  Pki pki;
  TlsCollector c(pki);
  TlsSettings tls{true, pki.File("ca.pem"), "localhost", "", ""};
  auto log = std::make_shared<testing::CaptureLogger>();
  auto mgr = testing::NewManager(log, {c.Address()}, {WithTls(tls)});
  ASSERT_TRUE(mgr->StartNet().ok());
  ASSERT_TRUE(mgr->Send(NET_SECURE_HIDE, testing::MarkedPack("over tls"), true));
  // A successful Send does not show that the pack arrived, so the test waits for the collector's
  // sink to count it.
  EXPECT_TRUE(testsupport::Eventually([&] { return c.sink.packs.load() >= 1; }, 10s));
  mgr->Stop();
}

// What must not connect: each case is refused by the agent or the collector
// and the agent keeps retrying without ever exchanging keys.
TEST(Tls, WrongNameUnknownCaPlainAgentAndMissingClientCertificateAreRefused) {
  Pki pki;
  struct Case {
    const char* what;
    TlsSettings tls;
    bool requireClient;
  } cases[] = {
      {"server name not in the certificate", {true, pki.File("ca.pem"), "collector.example", "", ""}, false},
      {"certificate of an unknown CA", {true, pki.File("other-ca.pem"), "localhost", "", ""}, false},
      {"plain agent", {false, "", "", "", ""}, false},
      {"no client certificate", {true, pki.File("ca.pem"), "127.0.0.1", "", ""}, true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    // A new collector for each case starts the key exchange count at zero.
    TlsCollector c(pki, cs.requireClient);
    auto log = std::make_shared<testing::CaptureLogger>();
    auto mgr = testing::NewManager(log, {c.Address()}, {WithTls(cs.tls)});
    // StartNet gets its own thread so the test can watch the log while the agent is still trying
    // to connect. Stop is called before the join so that a pending start can end.
    std::thread starter([&] { (void)mgr->StartNet(); });
    // This wait gives the next two checks their meaning: before a first attempt, the agent would
    // be unconnected with no keys exchanged anyway.
    EXPECT_TRUE(testsupport::Eventually([&] { return log->Has("MV172"); }, 10s));
    EXPECT_FALSE(mgr->GetTcpSession().IsConnected());
    EXPECT_EQ(c.KeyExchanges(), 0u);
    mgr->Stop();
    starter.join();
  }
  // With its certificate the agent is let in.
  TlsCollector c(pki, true);
  auto log = std::make_shared<testing::CaptureLogger>();
  // Same CA and server name as the "no client certificate" case, so the client certificate, signed
  // by the CA the collector requires, is the only difference.
  TlsSettings tls{true, pki.File("ca.pem"), "127.0.0.1", pki.File("client.pem"), ""};
  auto mgr = testing::NewManager(log, {c.Address()}, {WithTls(tls)});
  EXPECT_TRUE(mgr->StartNet().ok());
  mgr->Stop();
}

}  // namespace
}  // namespace morvia::secure
