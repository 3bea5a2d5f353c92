// The loaded probe collection: every program and map of the embedded object,
// owned once, with byte-image map operations on the records of records.h.
#pragma once

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bpf/records.h"
#include "lib/util/result/result.h"

struct bpf_program;
struct bpf_map;
struct morvia_probes;

namespace morvia::bpf {

using result::Error;
using result::Result;
using result::Status;

// Mirror names the collector code uses for the kernel records.
using bpfFourTupleKey = ::FourTupleKey;
using bpfProcessSessionKey = ::ProcessSessionKey;
using bpfSessionStateValue = ::SessionStateValue;
using bpfTcpStateValue = ::TCPStateValue;
using bpfCloseStateValue = ::CloseStateValue;
using bpfLogMessage = ::logMessage;
using bpfConfigValue = ::configValue;
using bpfBindCheckKey = ::bindCheckKey;

inline constexpr std::size_t kProgramCount = 44;
inline constexpr std::size_t kMapCount = 25;

// Program and map names in record order.
extern const std::array<const char*, kProgramCount> kProgramNames;
extern const std::array<const char*, kMapCount> kMapNames;

// A record with every byte zero, padding and unused address fields included,
// so kernel and user space agree on the key bytes.
template <class T>
T Zeroed() {
  static_assert(std::is_trivially_copyable_v<T>);
  T v;
  std::memset(&v, 0, sizeof v);
  return v;
}

// A map of the collection; borrowed, valid while the collection is open.
class Map {
 public:
  Map() = default;
  explicit Map(bpf_map* m);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  std::uint32_t MaxEntries() const { return maxEntries_; }
  std::uint32_t KeySize() const { return keySize_; }
  std::uint32_t ValueSize() const { return valueSize_; }

  Status UpdateBytes(const void* key, const void* value, std::uint64_t flags) const;
  // Not found is an empty optional-like false result with errno ENOENT.
  Status LookupBytes(const void* key, void* value) const;
  Status LookupAndDeleteBytes(const void* key, void* value) const;
  Status DeleteBytes(const void* key) const;
  // Next key after key (first key when key is null); ENOENT at the end.
  Status NextKeyBytes(const void* key, void* next) const;

  template <class K, class V>
  Status Update(const K& key, const V& value, std::uint64_t flags = 0 /* BPF_ANY */) const {
    checkSizes<K, V>();
    return UpdateBytes(&key, &value, flags);
  }
  template <class V, class K>
  std::optional<V> Lookup(const K& key) const {
    checkSizes<K, V>();
    V v = Zeroed<V>();
    if (!LookupBytes(&key, &v)) return std::nullopt;
    return v;
  }
  template <class K>
  Status Delete(const K& key) const {
    return DeleteBytes(&key);
  }
  // Every key and value as the kernel holds them during the walk.
  template <class K, class V>
  std::vector<std::pair<K, V>> Entries() const {
    checkSizes<K, V>();
    std::vector<std::pair<K, V>> out;
    K cur = Zeroed<K>(), next = Zeroed<K>();
    bool first = true;
    while (NextKeyBytes(first ? nullptr : &cur, &next)) {
      first = false;
      cur = next;
      V v = Zeroed<V>();
      if (LookupBytes(&cur, &v)) out.emplace_back(cur, v);
    }
    return out;
  }

 private:
  template <class K, class V>
  void checkSizes() const {
    if (sizeof(K) != keySize_ || sizeof(V) != valueSize_) sizeMismatch(sizeof(K), sizeof(V));
  }
  [[noreturn]] void sizeMismatch(std::size_t k, std::size_t v) const;

  int fd_ = -1;
  std::string name_;
  std::uint32_t maxEntries_ = 0, keySize_ = 0, valueSize_ = 0;
};

// The opened, then loaded collection (bpfObjects).
class BpfObjects {
 public:
  ~BpfObjects();
  BpfObjects(const BpfObjects&) = delete;
  BpfObjects& operator=(const BpfObjects&) = delete;

  // Parses the embedded object ("can't load bpf: ..." on failure).
  static Result<std::unique_ptr<BpfObjects>> Open(const std::string& btfCustomPath);
  // Bytes of the embedded object.
  static std::string_view EmbeddedObject();

  bpf_program* Program(std::string_view name) const;
  Map GetMap(std::string_view name) const;
  // Read-only data of the object, settable between Open and Load.
  void SetIp6FlowLayout(int flowArg, int corkArg);
  // A read-only 32-bit variable of the probe sources, by name.
  Status SetRodata(std::string_view variable, std::uint32_t value);
  // The capacity of a map, between Open and Load.
  Status SetMaxEntries(std::string_view map, std::uint32_t n);
  // Every program of the object, the trampoline (fentry/fexit) flavour
  // included; those start with autoload off.
  std::vector<bpf_program*> AllPrograms() const;
  Status SetAutoload(std::string_view program, bool on);
  Status Load();
  bool loaded() const { return loaded_; }

  // Releases every program and map; later calls do nothing.
  Status Close();

 private:
  BpfObjects() = default;
  morvia_probes* skel_ = nullptr;
  bool loaded_ = false;
};

}  // namespace morvia::bpf
