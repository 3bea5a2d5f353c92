// Rows by key, stored in chunks that keep their place (no row moves as the
// table grows) and their room from one use to the next (no node per row),
// indexed by an open addressing table of row numbers. Rows are visited in the
// order they came. K says how a row's key is found and made:
//   K::Lookup                   what a row is looked up by
//   K::Hash(lookup)             its hash
//   K::Matches(key, lookup)     whether a stored key is the looked-up one
//   K::Make(lookup)             the stored key of a new row
//   K::View(key)                a stored key as a lookup
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace morvia::bpf {

template <class Key, class V, class K>
class FlatRowTable {
 public:
  using Lookup = typename K::Lookup;
  using value_type = std::pair<const Key, V>;

  template <class T, class Table>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FlatRowTable::value_type;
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
  using iterator = Iterator<value_type, FlatRowTable>;
  using const_iterator = Iterator<const value_type, const FlatRowTable>;

  FlatRowTable() = default;
  FlatRowTable(const FlatRowTable&) = delete;
  FlatRowTable& operator=(const FlatRowTable&) = delete;
  ~FlatRowTable() { clear(); }

  iterator find(const Lookup& k) { return {this, indexOf(k)}; }
  const_iterator find(const Lookup& k) const { return {this, indexOf(k)}; }
  // The row of k and whether it was added now (with a default value).
  std::pair<iterator, bool> try_emplace(const Lookup& k) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const uint64_t hash = K::Hash(k);
    const std::size_t s = slotOf(k, hash);
    if (slots_[s] != kEmpty) return {iterator{this, slots_[s]}, false};
    if (size_ == chunks_.size() * kChunkRows) chunks_.push_back(std::unique_ptr<Chunk>(new Chunk));  // not zeroed
    new (&row(size_)) value_type(K::Make(k), V{});
    slots_[s] = static_cast<uint32_t>(size_);
    hashes_.push_back(hash);
    return {iterator{this, size_++}, true};
  }
  V& at(const Key& k) { return const_cast<V&>(static_cast<const FlatRowTable&>(*this).at(k)); }
  const V& at(const Key& k) const {
    const std::size_t i = indexOf(K::View(k));
    if (i == size_) throw std::out_of_range("no such row");
    return row(i).second;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Drops the rows; the room stays unless it is far above what was used.
  void clear() {
    for (std::size_t i = 0; i < size_; ++i) row(i).~value_type();
    const std::size_t keep = (size_ + kChunkRows - 1) / kChunkRows;
    if (chunks_.size() > 2 * keep + 4) {
      chunks_.resize(keep);
      std::vector<uint64_t>().swap(hashes_);
      std::vector<uint32_t>().swap(slots_);
    }
    size_ = 0;
    hashes_.clear();
    if (!slots_.empty()) slots_.assign(slots_.size(), kEmpty);
  }

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  static constexpr uint32_t kEmpty = ~uint32_t{0};
  static constexpr std::size_t kChunkRows = 128;
  struct Chunk {
    alignas(value_type) unsigned char bytes[kChunkRows * sizeof(value_type)];
  };

  value_type& row(std::size_t i) {
    return reinterpret_cast<value_type*>(chunks_[i / kChunkRows]->bytes)[i % kChunkRows];
  }
  const value_type& row(std::size_t i) const {
    return reinterpret_cast<const value_type*>(chunks_[i / kChunkRows]->bytes)[i % kChunkRows];
  }
  // The row number of k, or size_ when there is none.
  std::size_t indexOf(const Lookup& k) const {
    if (slots_.empty()) return size_;
    const std::size_t s = slotOf(k, K::Hash(k));
    return slots_[s] == kEmpty ? size_ : slots_[s];
  }
  // The slot holding k's row, or the empty slot where it would go.
  std::size_t slotOf(const Lookup& k, uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint32_t r = slots_[i];
      if (r == kEmpty) return i;
      if (hashes_[r] == hash && K::Matches(row(r).first, k)) return i;
    }
  }
  void grow() {
    const std::size_t n = slots_.empty() ? 1024 : slots_.size() * 2;
    slots_.assign(n, kEmpty);
    for (uint32_t r = 0; r < size_; ++r) {
      std::size_t i = hashes_[r] & (n - 1);
      while (slots_[i] != kEmpty) i = (i + 1) & (n - 1);
      slots_[i] = r;
    }
  }

  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::size_t size_ = 0;
  std::vector<uint64_t> hashes_;  // per row
  std::vector<uint32_t> slots_;   // row numbers; a power of two of them, at most half used
};

}  // namespace morvia::bpf
