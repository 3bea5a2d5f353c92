/*
 * Copies a whole BPF map into two flat byte arrays in which entry i of the keys belongs to entry i
 * of the values. ReadMapBytes tries the batch calls first and turns to the key walk only when the
 * first call shows they are unsupported; ReadMapBytesByWalk goes straight to the walk. When
 * draining, the batch call deletes as it reads, while the walk deletes after it has finished. An
 * invalid map gives an empty result.
 */
#include "bpf/map_reader.h"

#include <bpf/bpf.h>

#include <cerrno>
#include <set>
#include <string>

namespace morvia::bpf {
namespace {

// Batch operations; false when this kernel has none for the map.
bool readBatch(const Map& m, bool drain, MapBytes& out) {
  const std::size_t ks = m.KeySize(), vs = m.ValueSize();
  // A chunk the size of the map lets one call take everything in the usual case.
  const uint32_t chunk = m.MaxEntries() > 0 ? m.MaxEntries() : 1024;
  uint64_t token = 0;
  bool first = true;
  DECLARE_LIBBPF_OPTS(bpf_map_batch_opts, opts);
  for (;;) {
    // Makes room for a full chunk behind what is already held; the surplus is trimmed after the
    // loop.
    out.keys.resize((out.count + chunk) * ks);
    out.values.resize((out.count + chunk) * vs);
    // The kernel reads n as the room available and overwrites it with the number of entries
    // returned, so it is set again each round.
    uint32_t n = chunk;
    int r = drain ? bpf_map_lookup_and_delete_batch(m.fd(), first ? nullptr : &token, &token,
                                                    out.keys.data() + out.count * ks,
                                                    out.values.data() + out.count * vs, &n, &opts)
                  : bpf_map_lookup_batch(m.fd(), first ? nullptr : &token, &token,
                                         out.keys.data() + out.count * ks, out.values.data() + out.count * vs,
                                         &n, &opts);
    int err = r < 0 ? -r : 0;
    if (err != 0 && err != ENOENT) {
      if (first && (err == EINVAL || err == EOPNOTSUPP || err == ENOTSUP || err == 524 /* ENOTSUPP */))
        return false;
      break;  // what was read stays; the rest waits for the next harvest
    }
    // ENOENT marks the end of the map, but that last call can still return entries, so they are
    // counted before leaving the loop.
    out.count += n;
    first = false;
    if (err == ENOENT) break;
  }
  out.keys.resize(out.count * ks);
  out.values.resize(out.count * vs);
  return true;
}

// A key walk. A key deleted under the walk makes the kernel start over, so
// keys already seen are not taken again.
void readWalk(const Map& m, bool drain, MapBytes& out) {
  const std::size_t ks = m.KeySize(), vs = m.ValueSize();
  std::set<std::string> seen;
  std::string cur(ks, '\0'), next(ks, '\0'), value(vs, '\0');
  bool first = true;
  std::size_t steps = 0;
  // Bounds a walk that keeps restarting under heavy deletion: a map of 100 entries gets at most
  // 416 steps.
  const std::size_t maxSteps = std::size_t{m.MaxEntries()} * 4 + 16;
  while (steps++ < maxSteps && m.NextKeyBytes(first ? nullptr : cur.data(), next.data())) {
    first = false;
    // Advances before the checks below, so a repeated or unreadable key cannot hold the walk in
    // place.
    cur = next;
    if (!seen.insert(cur).second) continue;
    if (!m.LookupBytes(cur.data(), value.data())) continue;
    out.keys.insert(out.keys.end(), cur.begin(), cur.end());
    out.values.insert(out.values.end(), value.begin(), value.end());
    ++out.count;
  }
  if (drain) {
    // Deleting during the walk would remove the key it continues from and restart it. Only keys
    // whose values were copied are deleted.
    for (std::size_t i = 0; i < out.count; ++i) (void)m.DeleteBytes(out.keys.data() + i * ks);
  }
}

}  // namespace

MapBytes ReadMapBytesByWalk(const Map& m, bool drain) {
  MapBytes out;
  if (m.valid()) readWalk(m, drain, out);
  return out;
}

MapBytes ReadMapBytes(const Map& m, bool drain) {
  MapBytes out;
  if (!m.valid()) return out;
  if (readBatch(m, drain, out)) return out;
  // Drops the buffers the batch attempt enlarged; the walk appends, so leftover bytes would put
  // the entries out of step with count.
  out = MapBytes{};
  readWalk(m, drain, out);
  return out;
}

}  // namespace morvia::bpf
