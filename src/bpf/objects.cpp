/*
 * Wraps the generated libbpf skeleton as the single owner of the probe programs and maps, with a
 * small handle type for map system calls. Open parses the embedded object and switches off the
 * trampoline programs, the setters then adjust constants, capacities and autoload, and Load hands
 * the result to the kernel, after which GetMap returns usable handles. The skeleton pointer and
 * the loaded flag decide what is accepted at each stage. Failures travel as Status or Result
 * values, except a record of the wrong size, which throws.
 */
#include "bpf/objects.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "bpf/probes.skel.h"
#pragma GCC diagnostic pop

namespace morvia::bpf {

// The counts in objects.h must follow these lists: a longer list does not compile, but a shorter
// one does and leaves null pointers at the end, which CollectProbeMetrics would turn into a
// string_view. Lookup is by exact name, so even the single underscore in kretprobe_udp_recvmsg
// matters.
const std::array<const char*, kProgramCount> kProgramNames = {
    // TCP
    "kprobe__tcp_connect", "kretprobe__tcp_connect", "kprobe__tcp_finish_connect",
    "kprobe__inet_csk_accept", "kretprobe__inet_csk_accept", "kprobe__tcp_sendmsg",
    "kretprobe__tcp_sendmsg", "kprobe__tcp_recvmsg", "kretprobe__tcp_recvmsg", "kprobe__tcp_set_state",
    "kprobe__tcp_close", "kretprobe__tcp_close", "kprobe__inet_csk_destroy_sock",
    "kretprobe__inet_csk_destroy_sock",
    // UDP
    "kprobe__ip_make_skb", "kretprobe__ip_make_skb", "kprobe__ip6_make_skb", "kretprobe__ip6_make_skb",
    "kprobe__udp_sendmsg", "kretprobe__udp_sendmsg", "kprobe__udpv6_sendmsg", "kretprobe__udpv6_sendmsg",
    "kprobe__skb_consume_udp", "kretprobe__skb_consume_udp", "kprobe__udp_recvmsg", "kretprobe_udp_recvmsg",
    "kprobe__udpv6_recvmsg", "kretprobe_udpv6_recvmsg", "kprobe__udp_destroy_sock",
    "kprobe__udpv6_destroy_sock",
    // bind, listen, NAT and the never-attached ones
    "kprobe__inet_bind", "kprobe__inet6_bind", "kretprobe__inet_bind", "kretprobe__inet6_bind",
    "kprobe__nf_nat_ipv4_manip_pkt",
    "kprobe__nf_nat_ipv6_manip_pkt", "kprobe__inet_csk_listen_stop", "kprobe__inet_csk_listen_start",
    "kprobe__inet_release", "kprobe__inet6_release", "kprobe__nf_hook", "kprobe__nf_nat_ipv4_in",
    "kprobe__nf_nat_ipv4_out", "kprobe__nf_nat_ipv4_local_in"};

const std::array<const char*, kMapCount> kMapNames = {
    "configMap",   "portWhiteListMap",    "bindCheckMap",        "sessionInfoMap", "sessionStateMap",
    "tcpStateMap", "closeStateMap",       "udpSwitchIndex",      "udpSessionStateMap0",
    "udpSessionStateMap1", "dNatTable",   "connectSock",         "sendSock",       "recvSock",
    "closeSock",   "destroySock",         "udpSendSock",         "udpRecvSock",    "mapClearCheck",
    "logMapIndex", "logMap",             "lossCount",           "lostSessionMap", "processRecordMap",
    "processScratch"};

// ---- Map ----------------------------------------------------------------

Map::Map(bpf_map* m) {
  // GetMap passes null for an unknown name; fd_ then stays -1 and valid() is false.
  if (!m) return;
  fd_ = bpf_map__fd(m);
  name_ = bpf_map__name(m);
  maxEntries_ = bpf_map__max_entries(m);
  keySize_ = bpf_map__key_size(m);
  valueSize_ = bpf_map__value_size(m);
}

namespace {
Status fromRet(int ret, const char* op, const std::string& name) {
  if (ret == 0) return Status::Ok();
  // libbpf returns the errno negated, so -2 becomes 2, ENOENT. For a positive value errno itself
  // is read, so no other call may come in between.
  int err = ret < 0 ? -ret : errno;
  return Error::FromErrno(std::string(op) + " " + name, err);
}
}  // namespace

// The kernel reads as many bytes as the map declares, whatever the buffers hold; the Update
// template compares the sizes before it gets here.
Status Map::UpdateBytes(const void* key, const void* value, std::uint64_t flags) const {
  return fromRet(bpf_map_update_elem(fd_, key, value, flags), "map update", name_);
}
Status Map::LookupBytes(const void* key, void* value) const {
  return fromRet(bpf_map_lookup_elem(fd_, key, value), "map lookup", name_);
}
// One system call does both steps; with a separate lookup and delete, an update landing between
// them would be lost.
Status Map::LookupAndDeleteBytes(const void* key, void* value) const {
  return fromRet(bpf_map_lookup_and_delete_elem(fd_, key, value), "map lookup and delete", name_);
}
Status Map::DeleteBytes(const void* key) const {
  return fromRet(bpf_map_delete_elem(fd_, key), "map delete", name_);
}
// In a hash map, a key deleted since the previous step is no longer found and the kernel starts
// again at the first key, so a walk can meet the same entry twice.
Status Map::NextKeyBytes(const void* key, void* next) const {
  return fromRet(bpf_map_get_next_key(fd_, key, next), "map next key", name_);
}
// Update, Lookup and Entries end here before any system call when a type does not fit. A default
// Map has sizes 0/0, so using those templates on an invalid handle throws too instead of returning
// an error.
void Map::sizeMismatch(std::size_t k, std::size_t v) const {
  throw std::logic_error("record sizes " + std::to_string(k) + "/" + std::to_string(v) + " do not match map " +
                         name_ + " " + std::to_string(keySize_) + "/" + std::to_string(valueSize_));
}

// ---- BpfObjects -----------------------------------------------------------

BpfObjects::~BpfObjects() { (void)Close(); }

std::string_view BpfObjects::EmbeddedObject() {
  std::size_t sz = 0;
  const void* p = morvia_probes__elf_bytes(&sz);
  return {static_cast<const char*>(p), sz};
}

// The holder exists before the skeleton, so a failed open destroys it with a null skel_, which
// Close accepts. With an empty path the option stays unset and libbpf looks for the kernel's type
// information itself.
Result<std::unique_ptr<BpfObjects>> BpfObjects::Open(const std::string& btfCustomPath) {
  std::unique_ptr<BpfObjects> o(new BpfObjects());
  LIBBPF_OPTS(bpf_object_open_opts, opts);
  if (!btfCustomPath.empty()) opts.btf_custom_path = btfCustomPath.c_str();
  o->skel_ = morvia_probes__open_opts(&opts);
  if (!o->skel_) return Error::FromErrno("can't load bpf: open embedded object");
  // The trampoline flavour loads only where the loader chose it: kernels
  // without trampolines refuse such programs, and one refusal fails the load.
  for (bpf_program* p : o->AllPrograms()) {
    auto t = bpf_program__expected_attach_type(p);
    if (t == BPF_TRACE_FENTRY || t == BPF_TRACE_FEXIT) bpf_program__set_autoload(p, false);
  }
  return o;
}

// Null when closed or when the name is unknown. The program belongs to the skeleton, so the
// pointer dies with Close.
bpf_program* BpfObjects::Program(std::string_view name) const {
  if (!skel_) return nullptr;
  return bpf_object__find_program_by_name(skel_->obj, std::string(name).c_str());
}

// Before Load the kernel has not created the maps, so the handle returned is an invalid one.
Map BpfObjects::GetMap(std::string_view name) const {
  if (!skel_ || !loaded_) return Map();
  return Map(bpf_object__find_map_by_name(skel_->obj, std::string(name).c_str()));
}

// Writes to the initial image of the read-only data, which Load copies into the kernel. Called too
// late it does nothing and says nothing, where SetRodata reports EBUSY.
void BpfObjects::SetIp6FlowLayout(int flowArg, int corkArg) {
  if (!skel_ || loaded_) return;
  skel_->rodata->ip6FlowArg = flowArg;
  skel_->rodata->ip6CorkArg = corkArg;
}

// Finds the variable through the object's own type information: the .rodata section entry lists
// each variable with its offset and size, so no generated field name is needed.
Status BpfObjects::SetRodata(std::string_view variable, std::uint32_t value) {
  if (!skel_ || loaded_) return Error{"collection not open for changes", EBUSY};
  const struct btf* btf = bpf_object__btf(skel_->obj);
  int sec = btf ? btf__find_by_name_kind(btf, ".rodata", BTF_KIND_DATASEC) : -1;
  if (sec <= 0) return Error{"no read-only data", ENOENT};
  const struct btf_type* t = btf__type_by_id(btf, sec);
  const struct btf_var_secinfo* v = btf_var_secinfos(t);
  for (int i = 0; i < btf_vlen(t); ++i, ++v) {
    const struct btf_type* var = btf__type_by_id(btf, v->type);
    if (variable != btf__name_by_offset(btf, var->name_off)) continue;
    // The copy below writes four bytes; into a one-byte variable it would run over the three bytes
    // after it.
    if (v->size != sizeof value) return Error{std::string(variable) + " is not 32 bits", EINVAL};
    // The offset counts bytes from the start of the section, hence the char pointer: offset 8
    // fills bytes 8 to 11.
    std::memcpy(reinterpret_cast<char*>(skel_->rodata) + v->offset, &value, sizeof value);
    return Status::Ok();
  }
  return Error{"no read-only variable " + std::string(variable), ENOENT};
}

// The capacity is fixed when the kernel creates the map, so the change has to come before Load.
Status BpfObjects::SetMaxEntries(std::string_view map, std::uint32_t n) {
  if (!skel_ || loaded_) return Error{"collection not open for changes", EBUSY};
  bpf_map* m = bpf_object__find_map_by_name(skel_->obj, std::string(map).c_str());
  if (!m) return Error{"no map " + std::string(map), ENOENT};
  int r = bpf_map__set_max_entries(m, n);
  if (r != 0) return Error::FromErrno("set max entries " + std::string(map), -r);
  return Status::Ok();
}

std::vector<bpf_program*> BpfObjects::AllPrograms() const {
  std::vector<bpf_program*> out;
  if (!skel_) return out;
  bpf_program* p = nullptr;
  bpf_object__for_each_program(p, skel_->obj) out.push_back(p);
  return out;
}

// Has no stage check of its own: libbpf refuses the change once the object is loaded, and that
// error is returned.
Status BpfObjects::SetAutoload(std::string_view program, bool on) {
  bpf_program* p = Program(program);
  if (!p) return Error{"no program " + std::string(program), ENOENT};
  int r = bpf_program__set_autoload(p, on);
  if (r != 0) return Error::FromErrno("set autoload " + std::string(program), -r);
  return Status::Ok();
}

Status BpfObjects::Load() {
  if (!skel_) return Error{"collection closed", EBADF};
  int r = morvia_probes__load(skel_);
  if (r != 0) return Error::FromErrno("load bpf objects", r < 0 ? -r : errno);
  // Set on success alone, so after a failed load GetMap still gives invalid handles, while the
  // skeleton stays owned until Close.
  loaded_ = true;
  return Status::Ok();
}

Status BpfObjects::Close() {
  if (skel_) morvia_probes__destroy(skel_);
  // Cleared so that the destructor, which calls Close again, does not destroy the skeleton twice.
  skel_ = nullptr;
  loaded_ = false;
  return Status::Ok();
}

}  // namespace morvia::bpf
