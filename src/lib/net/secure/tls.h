// TLS around the unchanged frame protocol, for collectors behind a TLS
// terminator: certificates are checked against a CA file and the server's
// name; a client certificate is optional.
#pragma once

#include <memory>
#include <string>

#include "lib/util/result/result.h"

struct ssl_ctx_st;

namespace morvia::secure {

// The agent's TLS settings (configuration keys net_tls, net_tls_ca_file,
// net_tls_server_name, net_tls_cert_file, net_tls_key_file).
struct TlsSettings {
  bool enabled = false;
  std::string caFile;      // empty: the system's trusted CAs
  std::string serverName;  // empty: the host of the server address
  std::string certFile;    // client certificate, optional
  std::string keyFile;
};

class TlsContext {
 public:
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Verifies servers against caFile (or the system's CAs), TLS 1.2 or later;
  // presents certFile/keyFile when given.
  static result::Result<std::shared_ptr<const TlsContext>> Client(const TlsSettings& s);
  // Presents certFile/keyFile; with clientCaFile every client must present a
  // certificate it signed.
  static result::Result<std::shared_ptr<const TlsContext>> Server(const std::string& certFile,
                                                                  const std::string& keyFile,
                                                                  const std::string& clientCaFile);

  bool IsServer() const { return server_; }
  ssl_ctx_st* Get() const { return ctx_; }

 private:
  TlsContext(ssl_ctx_st* ctx, bool server) : ctx_(ctx), server_(server) {}
  ssl_ctx_st* ctx_;
  bool server_;
};

// The last OpenSSL error as text.
std::string TlsError();

}  // namespace morvia::secure
