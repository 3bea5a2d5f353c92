/*
 * Accumulates 64-bit sums with a count and bounds, and serializes them. Add takes its input
 * through the SummaryValue interface, so a DoubleSummary can be folded in as well. Sum and Count
 * wrap around on overflow instead of running into undefined behaviour.
 */
#include "lib/lang/value/long_summary.h"

#include <fmt/format.h>

#include "lib/lang/value/compare.h"
#include "lib/lang/value/number.h"

namespace morvia::value {

int LongSummary::CompareTo(const Value* other) const {
  if (other == nullptr) return 1;
  if (other->GetValueType() != VALUE_LONG_SUMMARY) return internal::CompareTypes(*this, *other);
  const auto& o = *static_cast<const LongSummary*>(other);
  if (Sum == o.Sum && Count == o.Count) return 0;
  // A larger Sum sorts first: 5 against 9 gives 1.
  return Sum < o.Sum ? 1 : -1;
}

bool LongSummary::Equals(const Value* other) const {
  if (other == nullptr || other->GetValueType() != VALUE_LONG_SUMMARY) return false;
  const auto& o = *static_cast<const LongSummary*>(other);
  // Min and Max are left out, so summaries that differ only in their bounds are equal; CompareTo
  // gives 0 in the same cases.
  return Sum == o.Sum && Count == o.Count;
}

void LongSummary::Read(io::DataInputX& in) {
  // The order must match Write: sum, count, minimum, maximum.
  Sum = in.ReadLong();
  Count = in.ReadInt();
  Min = in.ReadLong();
  Max = in.ReadLong();
}

void LongSummary::Write(io::DataOutputX& out) const {
  out.WriteLong(Sum).WriteInt(Count).WriteLong(Min).WriteLong(Max);
}

std::string LongSummary::ToString() const {
  return fmt::format("{{sum={},count={},min={},max={}}}", Sum, Count, Min, Max);
}

void LongSummary::Add(const SummaryValue* other) {
  if (other == nullptr || other->GetCount() == 0) return;
  Count = WrapAdd(Count, other->GetCount());
  Sum = WrapAdd(Sum, other->LongSum());
  // The winner keeps its exact integer; converting it through double would
  // round values above 2^53.
  if (other->DoubleMin() < static_cast<double>(Min)) Min = other->LongMin();
  // As doubles, 9007199254740993 and 9007199254740992 are equal, so the former does not replace
  // the latter as Max.
  if (other->DoubleMax() > static_cast<double>(Max)) Max = other->LongMax();
}

void LongSummary::AddCount() { Count = WrapAdd(Count, 1); }

double LongSummary::DoubleAvg() const { return Count == 0 ? 0 : static_cast<double>(Sum) / Count; }
// The type is spelled out because Sum and Count differ in width and T could not be deduced. Sum 7
// over Count 2 gives 3 here and 3.5 from DoubleAvg.
int64_t LongSummary::LongAvg() const { return Count == 0 ? 0 : WrapDiv<int64_t>(Sum, Count); }

}  // namespace morvia::value
