/*
 * Serves HTTP/1.1 on a loopback port picked by the kernel, plain or through OpenSSL, and makes the
 * certificates and temporary directories for it. The accept thread gives each connection a worker,
 * which does any TLS handshake, parses one request, calls the handler and closes the socket. The
 * handler's ResponseWriter sends its bytes through Connection, which hides whether TLS is in use.
 * mu_ guards the lists of workers and open descriptors. Stop() ends the accept thread first, then
 * shuts down the open sockets so that blocked workers return and can be joined.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "lib/net/httpd/status.h"

namespace morvia::testing {

namespace {

// Turns a failed setup step into an exception that names the step.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test server: ") + what);
}

// The caller owns the key and releases it with EVP_PKEY_free.
EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return key;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives OpenSSL both certificates, since "hash" is computed from the subject's
  // public key and "keyid" is copied from the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // The certificate stores its own copy, so the extension is freed here. Position -1 appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer this makes a self-signed authority; with one, a server certificate signed by
// issuerKey. The caller frees the result.
X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, which tolerates small clock differences, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // The issuer name is copied, so for a self-signed certificate the subject must be filled in
  // before this line.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (!issuer) {
    addExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's "keyid" below is taken from this identifier, so the authority must
    // carry it.
    addExt(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    addExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert, signer, NID_ext_key_usage, "serverAuth");
    addExt(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExt(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // Has to come last, because the signature covers the names, dates and extensions set above.
  // X509_sign returns the signature's length, hence the test for more than zero.
  check(X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

// Writes the certificate if there is one, otherwise the private key, without encryption.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open pem");
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closed before the check, so a failed write does not leave the file open when check throws.
  std::fclose(f);
  check(ok, "write pem");
}

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so a char above 127 must pass through
  // unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs two more characters after the percent sign: "%2F" gives "/", while a cut-off "%2" is
    // copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string statusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(httpd::ReasonPhrase(status)) + "\r\n";
}

}  // namespace

// The authority comes first because its key signs the server certificate. Its own key is not
// written to disk, and dir must already exist.
TestCa TestCa::Create(const std::string& dir) {
  EVP_PKEY* caKey = newKey();
  X509* ca = newCert(caKey, "morvia test ca", nullptr, nullptr, 1);
  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, "127.0.0.1", ca, caKey, 2);
  TestCa out{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  writePem(out.caFile, ca, nullptr);
  writePem(out.certFile, cert, nullptr);
  writePem(out.keyFile, nullptr, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return out;
}

// An exact lookup: serve() stores names in lower case, so the caller must pass lower case too.
// Absent and empty headers both give an empty string.
std::string HttpRequest::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

std::string HttpRequest::Query(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

// Owns the SSL object but not the descriptor. serve() closes that after the Connection is
// destroyed, since the TLS shutdown in the destructor still writes to it.
class Connection {
 public:
  Connection(TestServer& server, int fd, SSL* ssl) : server_(server), fd_(fd), ssl_(ssl) {}
  ~Connection() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  int Read(char* buf, int n) {
    return ssl_ ? SSL_read(ssl_, buf, n) : static_cast<int>(::recv(fd_, buf, n, 0));
  }
  // A plain send may take just part of the data, so the loop continues with the remainder. False
  // means the peer can no longer be written to.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      int n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                   : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool Gone() const {
    if (server_.stopping_) return true;
    // With a zero timeout poll only looks and does not wait. Any readable byte counts as gone, a
    // TLS close notice included, so this is meaningful only once the request has been read in
    // full.
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  bool chunked = false;

 private:
  TestServer& server_;
  int fd_;
  SSL* ssl_;
};

void ResponseWriter::Send(int status, std::string_view body,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = statusLine(status);
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  conn_.Write(head + std::string(body));
}

void ResponseWriter::Begin(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = statusLine(status);
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  conn_.Write(head);
}

bool ResponseWriter::Chunk(std::string_view data) {
  // A chunk of size zero marks the end of a chunked body, so empty data must not be sent as one.
  if (data.empty()) return true;
  char size[32];
  // Chunk sizes are hexadecimal: 14 bytes are announced as "e".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return conn_.Write(std::string(size) + std::string(data) + "\r\n");
}

void ResponseWriter::End() { conn_.Write("0\r\n\r\n"); }

bool ResponseWriter::Gone() const { return conn_.Gone(); }

TestServer::TestServer(Handler handler, const TestCa* ca) : handler_(std::move(handler)) {
  // TLS writes to a client that went away must fail, not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  if (ca) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    check(ctx != nullptr, "ssl context");
    // The certificate is loaded before the key so that loading the key also checks that the two
    // belong together.
    check(SSL_CTX_use_certificate_file(ctx, ca->certFile.c_str(), SSL_FILETYPE_PEM) == 1, "certificate");
    check(SSL_CTX_use_PrivateKey_file(ctx, ca->keyFile.c_str(), SSL_FILETYPE_PEM) == 1, "key");
    ctx_ = ctx;
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listenFd_ >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero from the initialiser, so the kernel picks a free one; getsockname reads it
  // back below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listenFd_, 64) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket and the TLS context at once.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
  // Workers use the TLS context, so they must be joined before it is freed.
  Stop();
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TestServer::Stop() {
  // The exchange lets one call do the work, so the destructor may follow an explicit Stop().
  if (stopping_.exchange(true)) return;
  ::shutdown(listenFd_, SHUT_RDWR);
  // The shutdown above wakes a blocked accept4. The descriptor is closed only after the join, so
  // its number cannot be reused while the accept thread might still use it.
  acceptThread_.join();
  ::close(listenFd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    // Only shut down here; each worker closes its own descriptor. Workers remove it from the list
    // under the same lock, so a number already reused elsewhere is not touched.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without the lock, since a worker needs mu_ to finish and would otherwise wait forever.
  for (auto& t : workers) t.join();
}

std::string TestServer::Url() const {
  return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void TestServer::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lk(mu_);
    // Looked at again under the lock, so a connection accepted while Stop() begins is closed
    // instead of getting a worker.
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    // Runs on the worker, so a slow handshake does not hold up other connections. It also fails
    // when the client rejects the certificate; then no request is counted.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ssl = nullptr;
      std::lock_guard lk(mu_);
      std::erase(openFds_, fd);
      ::close(fd);
      return;
    }
  }
  {
    // The braces end the Connection's life before the descriptor is closed at the bottom.
    Connection conn(*this, fd, ssl);
    std::string data;
    char buf[16384];
    size_t headEnd;
    bool ok = true;
    // The head may take several reads, and the last one may already carry part of the body. A
    // client that closes earlier never reaches the handler.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      int n = conn.Read(buf, sizeof buf);
      if (n <= 0) {
        ok = false;
        break;
      }
      data.append(buf, static_cast<size_t>(n));
    }
    if (ok) {
      HttpRequest req;
      std::string head = data.substr(0, headEnd);
      std::string rest = data.substr(headEnd + 4);
      size_t lineEnd = head.find("\r\n");
      std::string first = head.substr(0, lineEnd);
      // First and last space enclose the target: in "GET /x?a=1 HTTP/1.1" they are at 3 and 10,
      // leaving the 6 characters "/x?a=1".
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) {
        std::string qs = req.target.substr(q + 1);
        size_t pos = 0;
        // For "a=1&b" the parts are "a=1" and "b", the latter stored with an empty value; pos then
        // becomes 6, past the size of 5, and the loop ends. Empty parts are skipped and a repeated
        // name keeps its last value.
        while (pos <= qs.size()) {
          size_t amp = qs.find('&', pos);
          if (amp == std::string::npos) amp = qs.size();
          std::string part = qs.substr(pos, amp - pos);
          size_t eq = part.find('=');
          if (!part.empty())
            req.query[percentDecode(part.substr(0, eq))] =
                eq == std::string::npos ? "" : percentDecode(part.substr(eq + 1));
          pos = amp + 1;
        }
      }
      size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        // The last header has no line break of its own, as the search for the blank line cut it
        // off.
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          size_t v = line.find_first_not_of(' ', colon + 1);
          req.headers[lower(line.substr(0, colon))] = v == std::string::npos ? "" : line.substr(v);
        }
        pos = e + 2;
      }
      // Without a Content-Length the body is taken as empty. If the client closes early, the
      // handler gets what arrived.
      size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
      while (rest.size() < length) {
        int n = conn.Read(buf, sizeof buf);
        if (n <= 0) break;
        rest.append(buf, static_cast<size_t>(n));
      }
      req.body = rest.substr(0, length);
      // Counted before the handler runs, so a client that has its answer finds the request
      // included in Requests().
      ++requests_;
      ResponseWriter w(conn);
      handler_(req, w);
    }
  }
  std::lock_guard lk(mu_);
  std::erase(openFds_, fd);
  ::close(fd);
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so it needs a writable string, and the result is
  // the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "morvia-test-XXXXXX").string();
  check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports failures without throwing for them, as suits a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, std::string_view content) const {
  std::string p = path_ + "/" + name;
  // The unnamed stream closes at the end of the statement, so the file is complete when its path
  // is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

}  // namespace morvia::testing
