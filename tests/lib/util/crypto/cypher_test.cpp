/*
 * Checks the block cipher and the XOR hiding that NewCypher sets up from a key, a hide key and
 * options. Level and logger are passed as options and outlast the call, so the fixture resets both
 * around each test and records log entries. The tests fix the byte-level contract: zero padding,
 * independent chunks, key fitting, and pass-through when no cipher can be made.
 */
#include "lib/util/crypto/cypher.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morvia::crypto {
namespace {

using io::Bytes;

// Keeps every entry, so a test can see what was logged.
class RecordingLogger final : public logger::Logger {
 public:
  void SetLevel(int) override {}
  // Returns a copy made under the lock, so the caller can inspect it while other threads go on
  // logging.
  std::vector<std::pair<std::string, std::string>> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 protected:
  // Accepting everything means no entry is filtered out before Write records it.
  bool Accept(logger::EntryKind, std::string_view) override { return true; }
  void Write(logger::EntryKind, std::string_view id, std::string_view text) override {
    std::lock_guard lock(mu_);
    entries_.emplace_back(id, text);
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Turns pairs of hex digits into bytes, "0a1f" into {0x0A, 0x1F}. An odd last digit is dropped.
Bytes hex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  return out;
}

// Counts up from the given start and wraps after 255, so long inputs repeat every 256 bytes.
Bytes seq(size_t n, uint8_t from = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

// The level is process-wide: every test starts from the default and leaves it there.
class CypherTest : public ::testing::Test {
 protected:
  // Called for its options alone; the cipher it returns is discarded.
  void SetUp() override { NewCypher({}, 0, {WithCypherLevel(128), WithLogger(log)}); }
  void TearDown() override { NewCypher({}, 0, {WithCypherLevel(128), WithLogger(nullptr)}); }
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
};

// FIPS-197 appendix C.1: AES-128 on one block.
TEST_F(CypherTest, MatchesTheAesReferenceVector) {
  const Cypher c = NewCypher(hex("000102030405060708090a0b0c0d0e0f"), 0);
  ASSERT_TRUE(c.HasCipher());
  EXPECT_EQ(c.Encrypt(hex("00112233445566778899aabbccddeeff")), hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
  EXPECT_EQ(c.Decrypt(hex("69c4e0d86a7b0430d8cdb78070b4c55a")), hex("00112233445566778899aabbccddeeff"));
}

// Sizes round up to a multiple of 16: 17 bytes become 32, while 100000 is already 6250 whole
// chunks. Empty input stays empty.
TEST_F(CypherTest, PadsToWholeChunksAndDecryptsBack) {
  const Cypher c = NewCypher(seq(16), 0);
  const std::pair<size_t, size_t> sizes[] = {{0, 0}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {100000, 100000}};
  for (auto [in, out] : sizes) {
    const Bytes plain = seq(in, 7);
    const Bytes enc = c.Encrypt(plain);
    ASSERT_EQ(enc.size(), out) << in;
    // Padding is not removed on decryption, so the expected text is the input plus its zeros. A
    // caller has to know the real length.
    Bytes want = plain;
    want.resize(out, 0);
    EXPECT_EQ(c.Decrypt(enc), want) << in;
  }
  EXPECT_TRUE(log->entries().empty());
}

// Two equal chunks give equal output, which shows that no state is carried from one chunk to the
// next.
TEST_F(CypherTest, EncryptsEachChunkOnItsOwn) {
  const Cypher c = NewCypher(seq(16), 0);
  Bytes plain = seq(16);
  plain.insert(plain.end(), plain.begin(), plain.end());
  const Bytes enc = c.Encrypt(plain);
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 16), Bytes(enc.begin() + 16, enc.end()));
}

// At level 128 a 10-byte key gains six zeros and a 20-byte key loses its last four bytes.
TEST_F(CypherTest, KeysAreCutOrZeroFilledToTheChunk) {
  Bytes ten = seq(10), tenPadded = seq(10), twenty = seq(20);
  tenPadded.resize(16, 0);
  const Bytes plain = seq(16, 40);
  EXPECT_EQ(NewCypher(ten, 0).padding(ten), tenPadded);
  EXPECT_EQ(NewCypher(ten, 0).Encrypt(plain), NewCypher(tenPadded, 0).Encrypt(plain));
  EXPECT_EQ(NewCypher(twenty, 0).Encrypt(plain), NewCypher(seq(16), 0).Encrypt(plain));
  // Guards the equalities above: a key that really differs must change the output.
  EXPECT_NE(NewCypher(ten, 0).Encrypt(plain), NewCypher(seq(16), 0).Encrypt(plain));
}

TEST_F(CypherTest, HideXorsWithTheHideKey) {
  const Cypher c = NewCypher(seq(16), 0x01020304);
  Bytes five(5, 0);
  c.Hide(five);
  // The hide key is applied from its high byte down and repeats every four bytes, so the fifth
  // byte meets 1 again.
  EXPECT_EQ(five, (Bytes{1, 2, 3, 4, 1}));

  Bytes neg(4, 0);
  NewCypher(seq(16), -2).Hide(neg);
  // -2 as 32 bits is FF FF FF FE.
  EXPECT_EQ(neg, (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));

  // The lengths include multiples of four and ones that leave a tail of 1 or 3 bytes. Hiding twice
  // restores the input.
  for (size_t n : {0, 3, 8, 13, 64, 1001}) {
    const Bytes plain = seq(n, 9);
    Bytes b = plain;
    c.Hide(b);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(b[i], plain[i] ^ (i % 4 + 1)) << n << " " << i;
    c.Hide(b);
    EXPECT_EQ(b, plain);
  }

  Bytes same = seq(9);
  NewCypher(seq(16), 0).Hide(same);
  EXPECT_EQ(same, seq(9));
}

// With level 0 there is no chunk size, so 17 bytes come back unpadded, and Hide does nothing
// despite a nonzero hide key.
TEST_F(CypherTest, LevelZeroPassesEverythingThrough) {
  const Cypher c = NewCypher(seq(16), 0x01020304, {WithCypherLevel(0)});
  ASSERT_EQ(log->entries().size(), 1u);
  EXPECT_EQ(log->entries()[0].first, "MV811");
  EXPECT_NE(log->entries()[0].second.find("ERROR"), std::string::npos);
  EXPECT_EQ(c.Block(), 0);
  const Bytes plain = seq(17);
  EXPECT_EQ(c.Encrypt(plain), plain);
  EXPECT_EQ(c.Decrypt(plain), plain);
  Bytes b = plain;
  c.Hide(b);
  EXPECT_EQ(b, plain);
  EXPECT_EQ(log->entries().size(), 1u);  // once, at creation
}

// 32-byte chunks are two AES blocks each; 24-byte chunks would lose bytes and
// are refused like an impossible key.
TEST_F(CypherTest, OtherLevels) {
  // The 40-byte key is cut to 32 bytes, and 33 bytes of text fill two 32-byte chunks.
  const Cypher c256 = NewCypher(seq(40), 0, {WithCypherLevel(256)});
  ASSERT_TRUE(c256.HasCipher());
  const Bytes enc = c256.Encrypt(seq(33));
  ASSERT_EQ(enc.size(), 64u);
  Bytes want = seq(33);
  want.resize(64, 0);
  EXPECT_EQ(c256.Decrypt(enc), want);

  const Cypher c192 = NewCypher(seq(24), 0, {WithCypherLevel(192)});
  EXPECT_FALSE(c192.HasCipher());
  EXPECT_EQ(c192.Encrypt(seq(5)), seq(5));
  // The single entry belongs to the 192 cipher, so the 256 one was created without logging.
  ASSERT_EQ(log->entries().size(), 1u);
  EXPECT_EQ(log->entries()[0].first, "MV811");
}

// Of 20 bytes only the first 16 form a chunk. The output keeps the full length, with the last four
// bytes zero, and the event is logged.
TEST_F(CypherTest, PartialChunkDecryptsToZeros) {
  const Cypher c = NewCypher(seq(16), 0);
  Bytes enc = c.Encrypt(seq(16));
  enc.insert(enc.end(), {9, 9, 9, 9});
  const Bytes dec = c.Decrypt(enc);
  Bytes want = seq(16);
  want.resize(20, 0);
  EXPECT_EQ(dec, want);
  ASSERT_EQ(log->entries().size(), 1u);
  EXPECT_EQ(log->entries()[0].first, "MV813");
}

TEST_F(CypherTest, OneCipherServesSeveralTasks) {
  const Cypher c = NewCypher(seq(16), 0);
  // 4096 bytes are 256 whole chunks, so decryption must return exactly the input with no padding
  // to allow for.
  const Bytes plain = seq(4096, 3);
  const Bytes want = c.Encrypt(plain);
  std::vector<std::thread> tasks;
  // The threads only count mismatches, and the main thread asserts once after joining them all.
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const Bytes enc = c.Encrypt(plain);
        if (enc != want || c.Decrypt(enc) != plain) ++bad;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace morvia::crypto
