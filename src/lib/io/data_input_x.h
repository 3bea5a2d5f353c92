#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/io/bytes.h"
#include "lib/io/connection.h"

namespace morvia::io {

// Big-endian reader of the collector wire format, over bytes in memory or over
// a connection. Every failed read raises ReadError.
class DataInputX {
 public:
  // Lists and maps inside a received pack may nest this deep, no deeper.
  static constexpr int kMaxNesting = 128;

  explicit DataInputX(Bytes bytes);
  explicit DataInputX(ByteView bytes) : DataInputX(Bytes(bytes.begin(), bytes.end())) {}
  // The connection must outlive the reader.
  explicit DataInputX(Connection& conn) : conn_(&conn) {}

  DataInputX(const DataInputX&) = delete;
  DataInputX& operator=(const DataInputX&) = delete;

  Bytes ReadBytes(int64_t n);
  uint8_t ReadByte();
  bool ReadBool();
  int16_t ReadShort();
  uint16_t ReadUShort();
  uint16_t ReadUnsignedShort() { return ReadUShort(); }
  int16_t ReadShortLittle();
  uint16_t ReadUnsignedShortLittle();
  int32_t ReadInt3();
  int32_t ReadInt();
  uint32_t ReadUnsignedInt();
  int32_t ReadIntLittle();
  uint32_t ReadUintLittle();
  int64_t ReadLong5();
  int64_t ReadLong();
  float ReadFloat();
  double ReadDouble();
  int64_t ReadDecimal();
  int64_t ReadDecimalLen(int len);
  Bytes ReadBlob();
  std::string ReadText();
  std::string ReadTextShortLength();
  Bytes ReadIntBytes();
  Bytes ReadIntBytesLimit(int32_t max);
  Bytes ReadShortBytes();
  std::vector<int16_t> ReadShortArray();
  std::vector<int32_t> ReadIntArray();
  std::vector<int64_t> ReadLongArray();
  std::vector<float> ReadFloatArray();
  std::vector<double> ReadDoubleArray();
  std::vector<std::string> ReadTextArray();
  std::vector<int64_t> ReadDecimalArray();
  std::vector<int32_t> ReadDecimalArrayInt();

  // Total bytes requested so far, failed reads included.
  int64_t Offset() const { return offset_; }
  // Bytes still held by an in-memory source; 0 for a connection.
  size_t Available() const { return conn_ ? 0 : data_.size() - pos_; }

  // What decoding an in-memory source may build: an estimate of memory,
  // proportional to its size and capped, so a few bytes per value cannot
  // become gigabytes of objects. Readers of values charge what they create;
  // over the budget the read fails. A connection source has no budget.
  static constexpr int64_t kDecodeBudgetBase = 1 << 20;
  static constexpr int64_t kDecodeBudgetPerByte = 64;
  static constexpr int64_t kDecodeBudgetMax = 128 << 20;
  void Charge(int64_t bytes);

  // Held while reading the body of a nested list or map; refuses to go deeper
  // than kMaxNesting so a hostile pack cannot exhaust the stack.
  class NestingGuard {
   public:
    explicit NestingGuard(DataInputX& in);
    ~NestingGuard() { --in_.depth_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

   private:
    DataInputX& in_;
  };

 private:
  void read(uint8_t* dst, int64_t n);
  // n bytes, refused above limit when they come from a connection.
  Bytes readBytes(int64_t n, int64_t limit);
  void readMemory(uint8_t* dst, int64_t n);
  void readConnection(uint8_t* dst, int64_t n);
  template <int N>
  uint64_t readBE();
  int32_t readCount();
  // Room to reserve for count elements of at least minSize bytes each, never
  // more than the source could still deliver.
  size_t reserveFor(int64_t count, size_t minSize) const;

  Bytes data_;
  size_t pos_ = 0;
  Connection* conn_ = nullptr;
  int64_t offset_ = 0;
  int depth_ = 0;
  int64_t budget_ = -1;  // -1: unlimited
};

}  // namespace morvia::io
