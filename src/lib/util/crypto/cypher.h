// Payload protection for the collector session: AES in ECB mode with zero
// padding, and a cheap four-byte XOR ("hide").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "lib/io/bytes.h"
#include "lib/logger/logger.h"

struct evp_cipher_ctx_st;

namespace morvia::crypto {

// Settings shared by every cipher of the process; options passed to NewCypher
// change them for all later ciphers.
struct CypherConfig {
  std::shared_ptr<logger::Logger> Log;  // empty: failures are not logged
  int CypherLevel = 128;                // bits; 0 turns protection off
};

using CypherOption = std::function<void(CypherConfig&)>;

CypherOption WithLogger(std::shared_ptr<logger::Logger> log);
CypherOption WithCypherLevel(int level);

class Cypher {
 public:
  ~Cypher();
  Cypher(Cypher&&) noexcept;
  Cypher& operator=(Cypher&&) noexcept;
  Cypher(const Cypher&) = delete;
  Cypher& operator=(const Cypher&) = delete;

  // Zero-pads to whole chunks and encrypts each chunk on its own. Passes the
  // input through when the cipher could not be created or the level is 0.
  io::Bytes Encrypt(io::ByteView in) const;
  // The inverse of Encrypt; the sender's padding stays. A trailing partial
  // chunk comes back as zero bytes.
  io::Bytes Decrypt(io::ByteView in) const;
  // XORs in place with the hide key, repeated; a second call undoes the first.
  std::span<uint8_t> Hide(std::span<uint8_t> bytes) const;
  // A copy cut or zero-filled to exactly one chunk, the rule keys follow.
  io::Bytes padding(io::ByteView bytes) const;

  int Block() const { return block_; }
  int Level() const { return level_; }
  // False when creation failed and the cipher passes data through.
  bool HasCipher() const { return enc_ != nullptr; }

 private:
  friend Cypher NewCypher(io::ByteView key, int32_t hideKey, const std::vector<CypherOption>& options);
  struct CtxDeleter {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  using Ctx = std::unique_ptr<evp_cipher_ctx_st, CtxDeleter>;

  Cypher(std::shared_ptr<logger::Logger> log, int level, int32_t hideKey);
  // Runs whole chunks of in through a copy of the prepared context into out;
  // false (with the cause) when OpenSSL fails.
  bool run(const Ctx& prepared, const uint8_t* in, size_t n, uint8_t* out, std::string& cause) const;
  void logFailure(std::string_view id, std::string_view what, std::string_view cause) const;

  std::shared_ptr<logger::Logger> log_;
  int block_;  // key and chunk length in bytes: level / 8
  int level_;
  uint8_t xor_key_[4];
  // The block cipher, keyed once for each direction. Never used directly:
  // every call works on a copy, so calls from several tasks may overlap.
  Ctx enc_;
  Ctx dec_;
};

// A cipher from key (cut or zero-filled to the chunk length) and hide key.
// Creation never fails: a cipher that cannot be built logs "MV811" and passes
// data through.
Cypher NewCypher(io::ByteView key, int32_t hideKey, const std::vector<CypherOption>& options = {});

}  // namespace morvia::crypto
