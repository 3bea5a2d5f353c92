#pragma once

#include <cstdint>

#include "lib/lang/value/value.h"

namespace morvia::value {

// A running sum with count, minimum and maximum.
class SummaryValue : public Value {
 public:
  // Folds other in; does nothing when other is null or has no count.
  virtual void Add(const SummaryValue* other) = 0;
  virtual void AddCount() = 0;
  virtual double DoubleAvg() const = 0;
  virtual double DoubleMax() const = 0;
  virtual double DoubleMin() const = 0;
  virtual double DoubleSum() const = 0;
  virtual int32_t GetCount() const = 0;
  virtual int64_t LongAvg() const = 0;
  virtual int64_t LongMax() const = 0;
  virtual int64_t LongMin() const = 0;
  virtual int64_t LongSum() const = 0;
};

}  // namespace morvia::value
