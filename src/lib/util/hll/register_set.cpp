#include "lib/util/hll/register_set.h"

#include <cassert>
#include <cstring>
#include <stdexcept>

namespace morvia::hll {
namespace {

constexpr uint32_t kMask = (1u << REGISTER_SIZE) - 1;
// Registers 0, 2 and 4 of a word; shifting a word right by 5 brings 1, 3, 5 here.
constexpr uint32_t kEven = kMask | (kMask << 10) | (kMask << 20);
// The bit just above each even register: free because the odd ones are masked away.
constexpr uint32_t kGuard = (1u << 5) | (1u << 15) | (1u << 25);

// Four words side by side; the same bit tricks work lane by lane.
using Lanes = uint32_t __attribute__((vector_size(16)));

// Max of the three registers held in the even slots of a and b.
template <class T>
inline T maxEven(T a, T b) {
  // Per slot 32 + a - b: the guard bit survives exactly when a >= b, and no
  // slot borrows from its neighbour.
  const T ge = (((a | kGuard) - b) & kGuard) >> REGISTER_SIZE;
  const T pick = (ge << REGISTER_SIZE) - ge;  // 31 in every slot where a >= b
  return (a & pick) | (b & ~pick);
}

template <class T>
inline T maxWord(T a, T b) {
  const T even = maxEven<T>(a & kEven, b & kEven);
  const T odd = maxEven<T>((a >> REGISTER_SIZE) & kEven, (b >> REGISTER_SIZE) & kEven);
  return even | (odd << REGISTER_SIZE);
}

}  // namespace

uint32_t MaxRegisters(uint32_t a, uint32_t b) { return maxWord<uint32_t>(a, b); }

int RegisterSet::SizeFor(int count) {
  const int bits = count / LOG2_BITS_PER_WORD;
  if (bits == 0) return 1;
  return bits % 32 == 0 ? bits : bits + 1;
}

RegisterSet::RegisterSet(int count) : count_(count), m_(SizeFor(count), 0) {}

RegisterSet::RegisterSet(int count, std::vector<uint32_t> words) : count_(count), m_(std::move(words)) {
  if (m_.size() != static_cast<size_t>(SizeFor(count))) {
    throw std::invalid_argument("RegisterSet word count does not match its register count");
  }
}

void RegisterSet::Set(int position, uint32_t value) {
  const int word = position / LOG2_BITS_PER_WORD;
  const int shift = REGISTER_SIZE * (position % LOG2_BITS_PER_WORD);
  m_[word] = (m_[word] & ~(kMask << shift)) | ((value & kMask) << shift);
}

uint32_t RegisterSet::Get(int position) const {
  const int word = position / LOG2_BITS_PER_WORD;
  const int shift = REGISTER_SIZE * (position % LOG2_BITS_PER_WORD);
  return (m_[word] >> shift) & kMask;
}

bool RegisterSet::UpdateIfGreater(int position, uint32_t value) {
  const int word = position / LOG2_BITS_PER_WORD;
  const int shift = REGISTER_SIZE * (position % LOG2_BITS_PER_WORD);
  const uint32_t mask = kMask << shift;
  value &= kMask;
  if (((m_[word] & mask) >> shift) >= value) return false;
  m_[word] = (m_[word] & ~mask) | (value << shift);
  return true;
}

void RegisterSet::Merge(const RegisterSet& other) {
  assert(other.m_.size() == m_.size());
  uint32_t* dst = m_.data();
  const uint32_t* src = other.m_.data();
  const size_t n = m_.size() < other.m_.size() ? m_.size() : other.m_.size();
  constexpr size_t kLanes = sizeof(Lanes) / sizeof(uint32_t);
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    Lanes a, b;
    std::memcpy(&a, dst + i, sizeof a);
    std::memcpy(&b, src + i, sizeof b);
    const Lanes r = maxWord<Lanes>(a, b);
    std::memcpy(dst + i, &r, sizeof r);
  }
  for (; i < n; ++i) dst[i] = maxWord<uint32_t>(dst[i], src[i]);
}

}  // namespace morvia::hll
