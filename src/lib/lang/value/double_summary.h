/*
 * Keeps a running sum, minimum and maximum in double precision beside a 32-bit count, all zero at
 * first. The Double getters hand the fields out unchanged; a LongSummary folding one of these in
 * compares by them but stores what the Long getters return.
 */
#pragma once

#include "lib/lang/value/summary_value.h"

namespace morvia::value {

class DoubleSummary : public SummaryValue {
 public:
  double Sum = 0;
  // While this is zero, LongSummary::Add skips the whole summary, whatever the other fields hold.
  int32_t Count = 0;
  double Min = 0;
  double Max = 0;

  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_DOUBLE_SUMMARY; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;

  void Add(const SummaryValue* other) override;
  void AddCount() override;
  double DoubleAvg() const override;
  double DoubleMax() const override { return Max; }
  double DoubleMin() const override { return Min; }
  double DoubleSum() const override { return Sum; }
  int32_t GetCount() const override { return Count; }
  int64_t LongAvg() const override;
  int64_t LongMax() const override;
  int64_t LongMin() const override;
  int64_t LongSum() const override;
};

}  // namespace morvia::value
