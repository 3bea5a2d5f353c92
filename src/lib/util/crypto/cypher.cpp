/*
 * Encrypts and decrypts payloads with AES-ECB and masks bytes with a repeated four-byte XOR.
 * NewCypher() applies its options to the process-wide settings, takes the logger and level from
 * them and keys one context for each direction. Encrypt() and Decrypt() pass whole chunks to
 * run(), which works on a copy of the keyed context. Failures reach the logger, not the caller; if
 * setup fails, both contexts stay null and data passes through.
 */
#include "lib/util/crypto/cypher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace morvia::crypto {
namespace {

constexpr int kAesBlock = 16;
// EVP counts in int; large payloads go through in slices of this many bytes.
constexpr size_t kSlice = 1 << 20;

struct SharedConfig {
  std::mutex mu;
  CypherConfig conf;
};

// A function-local static is built on first use, so ciphers created during static initialization
// find it ready.
SharedConfig& sharedConfig() {
  static SharedConfig shared;
  return shared;
}

std::string opensslError(std::string_view what) {
  std::string out(what);
  const unsigned long err = ERR_get_error();
  if (err != 0) {
    char buf[256];
    ERR_error_string_n(err, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

// AES-ECB for the key length. A chunk must be whole AES blocks, or bytes
// would be lost; that leaves out 24-byte chunks.
const EVP_CIPHER* cipherFor(int block, std::string& cause) {
  if (block != 16 && block != 24 && block != 32) {
    cause = "crypto/aes: invalid key size " + std::to_string(block);
    return nullptr;
  }
  // Of the sizes that get this far only 24 is turned away: 24 % 16 leaves 8 bytes.
  if (block % kAesBlock != 0) {
    cause = "crypto/aes: chunks of " + std::to_string(block) + " bytes are not whole AES blocks";
    return nullptr;
  }
  return block == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
}

}  // namespace

CypherOption WithLogger(std::shared_ptr<logger::Logger> log) {
  return [log = std::move(log)](CypherConfig& c) { c.Log = log; };
}

CypherOption WithCypherLevel(int level) {
  return [level](CypherConfig& c) { c.CypherLevel = level; };
}

void Cypher::CtxDeleter::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

Cypher::Cypher(std::shared_ptr<logger::Logger> log, int level, int32_t hideKey)
    : log_(std::move(log)), block_(level / 8), level_(level) {
  // The hide key is laid out high byte first on every machine: 0x01020304 becomes 01 02 03 04.
  const auto k = static_cast<uint32_t>(hideKey);
  xor_key_[0] = static_cast<uint8_t>(k >> 24);
  xor_key_[1] = static_cast<uint8_t>(k >> 16);
  xor_key_[2] = static_cast<uint8_t>(k >> 8);
  xor_key_[3] = static_cast<uint8_t>(k);
}

Cypher::~Cypher() = default;
Cypher::Cypher(Cypher&&) noexcept = default;
Cypher& Cypher::operator=(Cypher&&) noexcept = default;

Cypher NewCypher(io::ByteView key, int32_t hideKey, const std::vector<CypherOption>& options) {
  std::shared_ptr<logger::Logger> log;
  int level;
  {
    // Options run with the mutex held, so an option must not call NewCypher() itself. The logger
    // and level are copied out together, which keeps another thread's options from mixing into
    // this cipher.
    SharedConfig& shared = sharedConfig();
    std::lock_guard lock(shared.mu);
    for (const CypherOption& o : options) o(shared.conf);
    log = shared.conf.Log;
    level = shared.conf.CypherLevel;
  }
  Cypher c(std::move(log), level, hideKey);

  io::Bytes k = c.padding(key);
  std::string cause;
  const EVP_CIPHER* cipher = cipherFor(c.block_, cause);
  if (cipher != nullptr) {
    Cypher::Ctx enc(EVP_CIPHER_CTX_new()), dec(EVP_CIPHER_CTX_new());
    // With EVP padding off, output is as long as input, which run() relies on; otherwise
    // decryption would hold back the last block. Both contexts are stored only when all steps
    // succeed, so testing enc_ answers for dec_ too.
    if (enc && dec && EVP_EncryptInit_ex2(enc.get(), cipher, k.data(), nullptr, nullptr) == 1 &&
        EVP_DecryptInit_ex2(dec.get(), cipher, k.data(), nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(enc.get(), 0) == 1 && EVP_CIPHER_CTX_set_padding(dec.get(), 0) == 1) {
      c.enc_ = std::move(enc);
      c.dec_ = std::move(dec);
    } else {
      cause = opensslError("crypto/aes: cipher setup failed");
    }
  }
  // Wipes the key copy; unlike a plain memset, this call is not optimized away before the buffer
  // is freed.
  OPENSSL_cleanse(k.data(), k.size());
  // Level 0 also ends here, because cipherFor() rejects a key size of 0.
  if (!c.enc_) c.logFailure("MV811", "ERROR ", cause);
  return c;
}

io::Bytes Cypher::padding(io::ByteView bytes) const {
  // A negative level would otherwise turn into a huge unsigned size.
  io::Bytes out(static_cast<size_t>(std::max(block_, 0)), 0);
  std::copy_n(bytes.begin(), std::min(out.size(), bytes.size()), out.begin());
  return out;
}

// The direction comes from the prepared context, so one loop serves both. n must be a multiple of
// 16: kSlice is one too, so each slice yields exactly as many bytes as it takes in, and any other
// count is treated as a failure.
bool Cypher::run(const Ctx& prepared, const uint8_t* in, size_t n, uint8_t* out, std::string& cause) const {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CIPHER_CTX_copy(ctx.get(), prepared.get()) != 1) {
    cause = opensslError("cipher context");
    return false;
  }
  for (size_t done = 0; done < n;) {
    const size_t len = std::min(kSlice, n - done);
    int outl = 0;
    if (EVP_CipherUpdate(ctx.get(), out + done, &outl, in + done, static_cast<int>(len)) != 1 ||
        static_cast<size_t>(outl) != len) {
      cause = opensslError("cipher update");
      return false;
    }
    done += len;
  }
  return true;
}

io::Bytes Cypher::Encrypt(io::ByteView in) const {
  if (block_ <= 0 || !enc_) return io::Bytes(in.begin(), in.end());
  const size_t block = static_cast<size_t>(block_);
  // Rounds up to whole chunks: 20 bytes with 16-byte chunks give (20 + 15) / 16 * 16 = 32. Input
  // that already fits is read in place without a copy.
  const size_t n = (in.size() + block - 1) / block * block;
  io::Bytes padded;
  const uint8_t* src = in.data();
  if (n != in.size()) {
    padded.assign(n, 0);
    std::copy(in.begin(), in.end(), padded.begin());
    src = padded.data();
  }
  io::Bytes out(n, 0);
  std::string cause;
  if (n > 0 && !run(enc_, src, n, out.data(), cause)) logFailure("MV812", "Encrypt", cause);
  return out;
}

io::Bytes Cypher::Decrypt(io::ByteView in) const {
  if (block_ <= 0 || !dec_) return io::Bytes(in.begin(), in.end());
  const size_t block = static_cast<size_t>(block_);
  // Rounds down: of 20 bytes with 16-byte chunks, 16 are decrypted and the last 4 stay zero in a
  // result of 20 bytes, with a log entry.
  const size_t whole = in.size() / block * block;
  io::Bytes out(in.size(), 0);
  std::string cause;
  if (whole > 0 && !run(dec_, in.data(), whole, out.data(), cause)) {
    logFailure("MV813", "Decrypt", cause);
  } else if (whole != in.size()) {
    logFailure(
        "MV813", "Decrypt",
        "input of " + std::to_string(in.size()) + " bytes is not a multiple of " + std::to_string(block));
  }
  return out;
}

std::span<uint8_t> Cypher::Hide(std::span<uint8_t> bytes) const {
  // Depends on the level alone, so bytes are still masked when the AES setup failed.
  if (block_ <= 0) return bytes;
  uint8_t pattern[8];
  // The key is doubled in memory order and XORed eight bytes at a time, which gives the same
  // result on any byte order; memcpy allows unaligned data.
  std::memcpy(pattern, xor_key_, 4);
  std::memcpy(pattern + 4, xor_key_, 4);
  uint64_t p64;
  std::memcpy(&p64, pattern, sizeof p64);
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + i, sizeof w);
    w ^= p64;
    std::memcpy(bytes.data() + i, &w, sizeof w);
  }
  // i is a multiple of 8 here, so the tail resumes at the key's first byte: for 10 bytes, the last
  // two use xor_key_[0] and xor_key_[1].
  for (; i < bytes.size(); ++i) bytes[i] ^= xor_key_[i & 3];
  return bytes;
}

void Cypher::logFailure(std::string_view id, std::string_view what, std::string_view cause) const {
  if (log_) log_->Println(id, what, cause);
}

}  // namespace morvia::crypto
