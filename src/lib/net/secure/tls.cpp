/*
 * Builds the OpenSSL contexts for the client and server ends of a connection. Both factories start
 * in base(), which applies the shared protocol settings and loads the certificate; each then adds
 * its own peer verification and gives the context to a TlsContext, whose destructor frees it.
 * Until that hand-over the pointer is a bare one, so the failure paths after creation must free it
 * themselves.
 */
#include "lib/net/secure/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace morvia::secure {

using result::Error;
using result::Result;

// Takes the oldest entry of the calling thread's OpenSSL error queue and drops the rest, so a
// later failure is not explained by a leftover.
std::string TlsError() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "tls failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

namespace {

Result<SSL_CTX*> base(const SSL_METHOD* method, const std::string& certFile, const std::string& keyFile) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (!ctx) return Error{"tls: " + TlsError()};
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Lets a write return after part of the data, and lets a retry pass the same bytes from a
  // different address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!certFile.empty()) {
    // With no keyFile the key is read from certFile, so one PEM file can hold both. The last check
    // catches a key that does not belong to the certificate.
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (keyFile.empty() ? certFile : keyFile).c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      const std::string why = TlsError();
      SSL_CTX_free(ctx);
      return Error{"tls certificate " + certFile + ": " + why};
    }
  }
  return ctx;
}

}  // namespace

Result<std::shared_ptr<const TlsContext>> TlsContext::Client(const TlsSettings& s) {
  auto ctx = base(TLS_client_method(), s.certFile, s.keyFile);
  if (!ctx) return ctx.error();
  const int loaded = s.caFile.empty() ? SSL_CTX_set_default_verify_paths(*ctx)
                                      : SSL_CTX_load_verify_locations(*ctx, s.caFile.c_str(), nullptr);
  if (loaded != 1) {
    const std::string why = TlsError();
    SSL_CTX_free(*ctx);
    return Error{"tls CA file " + s.caFile + ": " + why};
  }
  SSL_CTX_set_verify(*ctx, SSL_VERIFY_PEER, nullptr);
  return std::shared_ptr<const TlsContext>(new TlsContext(*ctx, false));
}

Result<std::shared_ptr<const TlsContext>> TlsContext::Server(const std::string& certFile,
                                                             const std::string& keyFile,
                                                             const std::string& clientCaFile) {
  if (certFile.empty()) return Error{"tls: a server needs a certificate"};
  auto ctx = base(TLS_server_method(), certFile, keyFile);
  if (!ctx) return ctx.error();
  if (!clientCaFile.empty()) {
    if (SSL_CTX_load_verify_locations(*ctx, clientCaFile.c_str(), nullptr) != 1) {
      const std::string why = TlsError();
      SSL_CTX_free(*ctx);
      return Error{"tls client CA file " + clientCaFile + ": " + why};
    }
    // SSL_VERIFY_PEER alone would still admit a client that sends no certificate.
    SSL_CTX_set_verify(*ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return std::shared_ptr<const TlsContext>(new TlsContext(*ctx, true));
}

}  // namespace morvia::secure
