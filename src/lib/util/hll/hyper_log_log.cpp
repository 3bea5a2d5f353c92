#include "lib/util/hll/hyper_log_log.h"

#include <bit>
#include <cmath>

#include "lib/io/data_input_x.h"
#include "lib/io/data_output_x.h"

namespace morvia::hll {
namespace {

constexpr uint32_t kMul = 1540483477u;   // 0x5BD1E995
constexpr uint32_t kMulSq = 678072505u;  // kMul * kMul mod 2^32
constexpr uint32_t kMaxRegister = (1u << REGISTER_SIZE) - 1;

uint32_t finish(uint32_t h) {
  h ^= h >> 13;
  h *= kMul;
  h ^= h >> 15;
  return h;
}

uint32_t mix(uint32_t k) {
  k *= kMul;
  return k ^ (k >> 24);
}

double alphaMM(uint32_t log2m) {
  const double m = static_cast<double>(uint64_t{1} << log2m);
  switch (log2m) {
    case 4:
      return 0.673 * m * m;
    case 5:
      return 0.697 * m * m;
    case 6:
      return 0.709 * m * m;
    default:
      return (0.7213 / (1 + 1.079 / m)) * m * m;
  }
}

// 1 / 2^v for every register value.
struct InversePowers {
  double v[kMaxRegister + 1];
  constexpr InversePowers() : v() {
    double p = 1;
    for (auto& x : v) {
      x = p;
      p /= 2;
    }
  }
};
constexpr InversePowers kInverse;

result::Error sizeError() { return result::Error{"AddAll Cannot merge estimators of different sizes"}; }

}  // namespace

uint32_t HashLong(uint64_t v) {
  const uint32_t k1 = mix(static_cast<uint32_t>(v));
  const uint32_t k2 = mix(static_cast<uint32_t>(v >> 32));
  return finish(k1 * kMulSq ^ k2 * kMul);
}

uint32_t HashInt(uint32_t v) { return finish(mix(v) * kMulSq); }

HyperLogLog::HyperLogLog(uint32_t log2m, RegisterSet registers)
    : registerSet_(std::move(registers)), log2m_(log2m), alphaMM_(alphaMM(log2m)) {}

std::optional<HyperLogLog> NewHyperLogLog(uint32_t log2m, RegisterSet registers) {
  if (log2m > kMaxLog2m || registers.Count() != (1 << log2m)) return std::nullopt;
  return HyperLogLog(log2m, std::move(registers));
}

std::optional<HyperLogLog> NewHyperLogLogInt(uint32_t log2m) {
  if (log2m > kMaxLog2m) return std::nullopt;
  return NewHyperLogLog(log2m, RegisterSet(1 << log2m));
}

bool HyperLogLog::OfferLong(uint64_t v) { return update(HashLong(v)); }

bool HyperLogLog::Offer(uint32_t v) { return update(HashInt(v)); }

uint32_t RegisterIndex(uint32_t log2m, uint32_t h) {
  // Shifts by 32 or more give 0, so the degenerate sizes 0 and 1 stay defined.
  return log2m == 0 ? 0 : h >> (32 - log2m);
}

uint32_t RegisterValue(uint32_t log2m, uint32_t h) {
  const uint32_t low = log2m == 0 ? 0 : 1u << (log2m - 1);
  const uint32_t x = ((h << log2m) | low) + 1;
  const uint32_t r = static_cast<uint32_t>(std::countl_zero(x)) + 1;
  // Only log2m below 2 can count past what a 5-bit register holds.
  return r > kMaxRegister ? kMaxRegister : r;
}

bool HyperLogLog::update(uint32_t h) {
  return registerSet_.UpdateIfGreater(static_cast<int>(RegisterIndex(log2m_, h)), RegisterValue(log2m_, h));
}

namespace {
// The estimate from the sum of 1 / 2^register over the m registers and the
// number of empty ones.
int64_t estimateOf(double alphaMM, int m, double sum, int zeros) {
  const double estimate = alphaMM / sum;
  double result = estimate;
  // Linear counting needs an empty register; with none the raw estimate is
  // the only finite answer.
  if (estimate <= 2.5 * m && zeros > 0) result = m * std::log(static_cast<double>(m) / zeros);
  return static_cast<int64_t>(result < 0 ? result - 0.5 : result + 0.5);
}
}  // namespace

int64_t CardinalityOfOne(uint32_t log2m, uint32_t hash) {
  const int m = 1 << log2m;
  // The same sum as over the registers: every term is exact, so the order
  // does not matter.
  const double sum = (m - 1) + kInverse.v[RegisterValue(log2m, hash)];
  return estimateOf(alphaMM(log2m), m, sum, m - 1);
}

int64_t HyperLogLog::Cardinality() const {
  const int m = registerSet_.Count();
  const std::vector<uint32_t>& words = registerSet_.ReadOnlyBits();
  double sum = 0;
  int zeros = 0;
  int left = m;
  for (uint32_t w : words) {
    const int n = left < LOG2_BITS_PER_WORD ? left : LOG2_BITS_PER_WORD;
    if (w == 0) {
      // Most registers of a row's estimator stay empty: 1 / 2^0 each. The sum
      // is exact in any order (dyadic terms far inside a double's precision).
      sum += n;
      zeros += n;
      left -= n;
      if (left == 0) break;
      continue;
    }
    for (int k = 0; k < n; ++k, w >>= REGISTER_SIZE) {
      const uint32_t v = w & kMaxRegister;
      sum += kInverse.v[v];
      zeros += v == 0;
    }
    left -= n;
    if (left == 0) break;
  }
  return estimateOf(alphaMM_, m, sum, zeros);
}

io::Bytes HyperLogLog::GetBytes() const {
  io::DataOutputX out(ByteSize());
  WriteBytes(out);
  return out.TakeBytes();
}

void HyperLogLog::WriteBytes(io::DataOutputX& out) const {
  out.WriteInt(static_cast<int32_t>(log2m_)).WriteInt(registerSet_.Size());
  for (uint32_t w : registerSet_.ReadOnlyBits()) out.WriteInt(static_cast<int32_t>(w));
}

result::Status HyperLogLog::AddAll(const HyperLogLog& other) {
  if (Sizeof() != other.Sizeof()) return sizeError();
  registerSet_.Merge(other.registerSet_);
  return {};
}

result::Result<HyperLogLog> HyperLogLog::Merge(std::span<const HyperLogLog* const> others) const {
  for (const HyperLogLog* o : others) {
    if (o != nullptr && o->Sizeof() != Sizeof()) return sizeError();
  }
  HyperLogLog merged = *this;
  for (const HyperLogLog* o : others) {
    if (o != nullptr) merged.registerSet_.Merge(o->registerSet_);
  }
  return merged;
}

result::Result<HyperLogLog> HyperLogLog::Merge(const HyperLogLog& other) const {
  const HyperLogLog* others[] = {&other};
  return Merge(others);
}

result::Result<HyperLogLog> FromBytes(io::ByteView bytes) {
  if (bytes.size() < 8) return result::Error{"estimator bytes too short"};
  io::DataInputX in(bytes);
  const int32_t log2m = in.ReadInt();
  const int32_t size = in.ReadInt();
  if (log2m < 0 || log2m > static_cast<int32_t>(kMaxLog2m)) {
    return result::Error{"estimator log2m out of range: " + std::to_string(log2m)};
  }
  const int count = 1 << log2m;
  // Checked before anything is allocated: the words must all be there.
  if (size != RegisterSet::SizeFor(count) || bytes.size() - 8 != static_cast<size_t>(size) * 4) {
    return result::Error{"estimator of " + std::to_string(bytes.size()) + " bytes does not hold " +
                         std::to_string(count) + " registers"};
  }
  std::vector<uint32_t> words(size);
  for (uint32_t& w : words) w = in.ReadUnsignedInt();
  RegisterSet registers(count, std::move(words));
  // Bits past the registers (the top two of every word, the unused slots of
  // the last one) are always 0 in what GetBytes writes.
  for (uint32_t w : registers.ReadOnlyBits()) {
    if (w >> 30 != 0) return result::Error{"estimator word with its top bits set"};
  }
  for (int pos = count; pos < registers.Size() * LOG2_BITS_PER_WORD; ++pos) {
    if (registers.Get(pos) != 0) return result::Error{"estimator register past its count"};
  }
  return *NewHyperLogLog(static_cast<uint32_t>(log2m), std::move(registers));
}

}  // namespace morvia::hll
