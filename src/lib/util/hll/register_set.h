// Packed 5-bit registers of the cardinality estimator, six to a 32-bit word.
#pragma once

#include <cstdint>
#include <vector>

namespace morvia::hll {

inline constexpr int REGISTER_SIZE = 5;
// Registers per word (the name is historical; the value is 6).
inline constexpr int LOG2_BITS_PER_WORD = 6;

class RegisterSet {
 public:
  // count registers, all 0.
  explicit RegisterSet(int count);
  // Wraps existing words; they must number SizeFor(count).
  RegisterSet(int count, std::vector<uint32_t> words);

  // Words needed for count registers: the collector relies on this exact count.
  static int SizeFor(int count);

  int Count() const { return count_; }
  int Size() const { return static_cast<int>(m_.size()); }

  void Set(int position, uint32_t value);
  uint32_t Get(int position) const;
  // Stores value when it is greater than the register; returns whether it did.
  bool UpdateIfGreater(int position, uint32_t value);
  // Register-wise maximum with other, which must have the same Size.
  void Merge(const RegisterSet& other);

  std::vector<uint32_t>& Bits() { return m_; }
  const std::vector<uint32_t>& ReadOnlyBits() const { return m_; }

  bool operator==(const RegisterSet&) const = default;

 private:
  int count_;
  std::vector<uint32_t> m_;
};

// Register-wise maximum of two packed words, all six registers at once.
uint32_t MaxRegisters(uint32_t a, uint32_t b);

}  // namespace morvia::hll
