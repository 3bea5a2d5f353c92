// The minute's tag-key rows: found by a view of their key, stored in chunks
// that keep their place (no row is moved as the table grows) and their room
// from minute to minute, indexed by an open addressing table of row numbers.
// A row's key is built only when it is new.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "common/session_records.h"

namespace morvia::bpf {

class TagMergeTable {
 public:
  using value_type = std::pair<const common::MergeKey, common::MetricsData>;

  template <class T, class Table>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TagMergeTable::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;
    Iterator() = default;
    Iterator(Table* t, std::size_t row) : t_(t), row_(row) {}
    T& operator*() const { return t_->row(row_); }
    T* operator->() const { return &t_->row(row_); }
    Iterator& operator++() {
      ++row_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++row_;
      return before;
    }
    bool operator==(const Iterator& o) const { return row_ == o.row_; }

   private:
    Table* t_ = nullptr;
    std::size_t row_ = 0;
  };
  using iterator = Iterator<value_type, TagMergeTable>;
  using const_iterator = Iterator<const value_type, const TagMergeTable>;

  TagMergeTable() = default;
  TagMergeTable(const TagMergeTable&) = delete;
  TagMergeTable& operator=(const TagMergeTable&) = delete;
  ~TagMergeTable() { clear(); }

  // The row of key and whether it was added now (with default figures).
  std::pair<common::MetricsData*, bool> FindOrAdd(const common::MergeKeyView& key);
  // The row of key; throws std::out_of_range when there is none.
  common::MetricsData& at(const common::MergeKey& key);
  const common::MetricsData& at(const common::MergeKey& key) const;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Drops the rows; the room stays for the next minute.
  void clear();

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  static constexpr uint32_t kEmpty = ~uint32_t{0};
  static constexpr std::size_t kChunkRows = 128;
  // Room for kChunkRows rows, made in place.
  struct Chunk {
    alignas(value_type) unsigned char bytes[kChunkRows * sizeof(value_type)];
  };

  value_type& row(std::size_t i) {
    return reinterpret_cast<value_type*>(chunks_[i / kChunkRows]->bytes)[i % kChunkRows];
  }
  const value_type& row(std::size_t i) const {
    return reinterpret_cast<const value_type*>(chunks_[i / kChunkRows]->bytes)[i % kChunkRows];
  }
  // The slot holding key's row, or the empty slot where it would go.
  std::size_t slotOf(const common::MergeKeyView& key, uint64_t hash) const;
  void grow();

  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::size_t size_ = 0;
  std::vector<uint64_t> hashes_;  // per row
  std::vector<uint32_t> slots_;   // row numbers; a power of two of them, at most half used
};

}  // namespace morvia::bpf
