/*
 * Keeps a running sum, count, minimum and maximum in doubles, and derives averages only when
 * asked. Add merges another summary through the SummaryValue interface, so the other side need not
 * be a DoubleSummary. The long getters convert the double result at the end.
 */
#include "lib/lang/value/double_summary.h"

#include <fmt/format.h>

#include "lib/lang/value/compare.h"
#include "lib/lang/value/number.h"

namespace morvia::value {

int DoubleSummary::CompareTo(const Value* other) const {
  if (other == nullptr) return 1;
  if (other->GetValueType() != VALUE_DOUBLE_SUMMARY) return internal::CompareTypes(*this, *other);
  const auto& o = *static_cast<const DoubleSummary*>(other);
  if (Sum == o.Sum && Count == o.Count) return 0;
  return Sum < o.Sum ? 1 : -1;
}

// Min and Max take no part, so summaries with the same sum and count are equal whatever their
// extremes.
bool DoubleSummary::Equals(const Value* other) const {
  if (other == nullptr || other->GetValueType() != VALUE_DOUBLE_SUMMARY) return false;
  const auto& o = *static_cast<const DoubleSummary*>(other);
  return Sum == o.Sum && Count == o.Count;
}

void DoubleSummary::Read(io::DataInputX& in) {
  Sum = in.ReadDouble();
  Count = in.ReadInt();
  Min = in.ReadDouble();
  Max = in.ReadDouble();
}

void DoubleSummary::Write(io::DataOutputX& out) const {
  out.WriteDouble(Sum).WriteInt(Count).WriteDouble(Min).WriteDouble(Max);
}

std::string DoubleSummary::ToString() const {
  return fmt::format("{{sum={},count={},min={},max={}}}", Sum, Count, Min, Max);
}

// Merging sum 3, count 1, min 3, max 3 into sum 10, count 2, min 4, max 6 gives sum 13, count 3,
// min 3, max 6. An empty summary is skipped so that its Min and Max cannot affect the result.
void DoubleSummary::Add(const SummaryValue* other) {
  if (other == nullptr || other->GetCount() == 0) return;
  Count = WrapAdd(Count, other->GetCount());
  Sum += other->DoubleSum();
  if (other->DoubleMin() < Min) Min = other->DoubleMin();
  if (other->DoubleMax() > Max) Max = other->DoubleMax();
}

// Sum stays as it is, so the average moves towards zero: 12 over 3 is 4, then 12 over 4 is 3.
void DoubleSummary::AddCount() { Count = WrapAdd(Count, 1); }

// Without the zero test an empty summary would give NaN from 0.0 / 0.
double DoubleSummary::DoubleAvg() const { return Count == 0 ? 0 : Sum / Count; }
int64_t DoubleSummary::LongAvg() const { return Count == 0 ? 0 : DoubleToLong(Sum / Count); }
int64_t DoubleSummary::LongMax() const { return DoubleToLong(Max); }
int64_t DoubleSummary::LongMin() const { return DoubleToLong(Min); }
int64_t DoubleSummary::LongSum() const { return DoubleToLong(Sum); }

}  // namespace morvia::value
