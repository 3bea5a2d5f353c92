/*
 * Declares a running summary whose sum and bounds are exact 64-bit integers. The Long getters
 * return the fields as they are, while the Double getters convert them and may round beyond 2^53.
 */
#pragma once

#include "lib/lang/value/summary_value.h"

namespace morvia::value {

class LongSummary : public SummaryValue {
 public:
  int64_t Sum = 0;
  // Zero means nothing to average: both averages then return 0 instead of dividing.
  int32_t Count = 0;
  int64_t Min = 0;
  int64_t Max = 0;

  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_LONG_SUMMARY; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;

  // Min and Max are chosen by comparing in double precision, as peers do.
  void Add(const SummaryValue* other) override;
  // Raises the count alone; Sum and the bounds stay, so a positive average falls.
  void AddCount() override;
  double DoubleAvg() const override;
  double DoubleMax() const override { return static_cast<double>(Max); }
  double DoubleMin() const override { return static_cast<double>(Min); }
  double DoubleSum() const override { return static_cast<double>(Sum); }
  int32_t GetCount() const override { return Count; }
  int64_t LongAvg() const override;
  int64_t LongMax() const override { return Max; }
  int64_t LongMin() const override { return Min; }
  int64_t LongSum() const override { return Sum; }
};

}  // namespace morvia::value
