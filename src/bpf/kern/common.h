/* Maps, logging and the helper steps shared by every probe source.
 * Each source compiles on its own and the objects are linked into one; the
 * maps are weak definitions here so every source sees the same map. */
#ifndef MORVIA_BPF_KERN_COMMON_H
#define MORVIA_BPF_KERN_COMMON_H

#include "vmlinux.h"
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "bpf/records.h"

#define AF_INET 2
#define AF_INET6 10

#define TCP_ESTABLISHED_STATE 1
#define TCP_SYN_SENT_STATE 2
#define TCP_SYN_RECV_STATE 3
#define TCP_TIME_WAIT_STATE 6
#define TCP_CLOSE_STATE 7
#define TCP_CLOSING_STATE 11

/* Map helpers' errors are ints: where the verifier calls the map's own update
 * function directly, the upper half of the 64-bit result is not a sign
 * extension, so results are kept in an int before they are compared. */
#define MV_EEXIST (-17)
#define MV_E2BIG (-7)

#define MV_MAP(kind, name, K, V, n)            \
  struct {                                     \
    __uint(type, kind);                        \
    __type(key, K);                            \
    __type(value, V);                          \
    __uint(max_entries, n);                    \
  } name SEC(".maps") __weak
#define MV_HASH(name, K, V, n) MV_MAP(BPF_MAP_TYPE_HASH, name, K, V, n)
// Least recently used entries give way: the last ACK from TIME_WAIT passes the
// NAT hook after the close removed the entry and writes it back, so a plain
// hash fills up with dead rewrites and stops recording new ones.
#define MV_LRU_HASH(name, K, V, n) MV_MAP(BPF_MAP_TYPE_LRU_HASH, name, K, V, n)

MV_HASH(configMap, __u32, struct configValue, 128);
MV_HASH(portWhiteListMap, __u16, __u16, 1024);
MV_HASH(bindCheckMap, struct bindCheckKey, __u16, 10240);
MV_HASH(sessionInfoMap, struct FourTupleKey, struct SessionInfo, 10240);
MV_HASH(sessionStateMap, struct ProcessSessionKey, struct SessionStateValue, 10240);
MV_HASH(tcpStateMap, struct ProcessSessionKey, struct TCPStateValue, 10240);
MV_HASH(closeStateMap, struct ProcessSessionKey, struct CloseStateValue, 10240);
MV_HASH(udpSwitchIndex, __u8, __u8, 1);
MV_HASH(udpSessionStateMap0, struct ProcessSessionKey, struct SessionStateValue, 10240);
MV_HASH(udpSessionStateMap1, struct ProcessSessionKey, struct SessionStateValue, 10240);
MV_LRU_HASH(dNatTable, struct natKey, struct natValue, 1024);
MV_HASH(connectSock, __u64, __u64, 512);
MV_HASH(sendSock, __u64, __u64, 512);
MV_HASH(recvSock, __u64, __u64, 512);
MV_HASH(closeSock, __u64, __u64, 512);
MV_HASH(destroySock, __u64, __u64, 512);
MV_HASH(udpSendSock, __u64, struct ProcessSessionKey, 512);
/* Per thread, the datagram a receive program counted, for its pair. */
MV_HASH(udpRecvSock, __u64, __u64, 512);
MV_HASH(mapClearCheck, __u8, __u8, 10);
/* Exact loss counts by cause (MV_LOSS_*), summed over the CPUs by the
 * collector. */
MV_MAP(BPF_MAP_TYPE_PERCPU_ARRAY, lossCount, __u32, __u64, MV_LOSS_CAUSES);
/* 4-tuples that met a full session map (MV_LOST_* bits), settled when the
 * session ends: only then is it known whether a later call found room. */
MV_LRU_HASH(lostSessionMap, struct FourTupleKey, __u8, 10240);
/* The processes that made sessions, by process id; least recently used
 * ones give way. The record is built in a per-CPU slot (it is larger than
 * the stack). */
MV_LRU_HASH(processRecordMap, __u32, struct ProcessRecord, 4096);
MV_MAP(BPF_MAP_TYPE_PERCPU_ARRAY, processScratch, __u32, struct ProcessRecord, 1);

/* Kernel-only bookkeeping of explicitly bound ports: a bind in flight per
 * thread, the port each bound socket holds, and how many sockets hold it
 * (several with SO_REUSEPORT or in other network namespaces). */
struct pendingBind {
  __u64 sk;
  struct bindCheckKey key;
  __u32 marked; /* this bind added the bindCheckMap entry */
};
MV_HASH(bindSock, __u64, struct pendingBind, 512);
MV_HASH(boundSockMap, __u64, struct bindCheckKey, 10240);
MV_HASH(bindHolderMap, struct bindCheckKey, __u32, 10240);
/* The socket each recorded TCP 4-tuple belongs to. Another socket of the
 * same 4-tuple (the second child a listener makes when the handshake's last
 * ACK and the first data arrive on two CPUs at once, destroyed unhashed
 * right away) must not end the session. */
MV_HASH(sessionSockMap, struct FourTupleKey, __u64, 10240);

MV_MAP(BPF_MAP_TYPE_ARRAY, logMapIndex, __u32, __u32, 1);
MV_MAP(BPF_MAP_TYPE_ARRAY, logMap, __u32, struct logMessage, LOG_MAX_IDX);

/* ---- logging ---------------------------------------------------------- */

/* The log settings, read once at the start of a probe and handed down. */
struct logcfg {
  int type;
  int level;
};

static __always_inline void readLogCfg(struct logcfg *c) {
  __u32 k = BPF_LOGTYPE;
  struct configValue *v = bpf_map_lookup_elem(&configMap, &k);
  c->type = v ? v->str[0] - '0' : 0;
  k = BPF_LOGLEVEL;
  v = bpf_map_lookup_elem(&configMap, &k);
  c->level = v ? v->str[0] - '0' : 0;
}

/* Writes one record straight into its ring slot, so the 192 bytes never sit
 * on the probe's stack. meta: level | hasArg << 8 | line << 16. */
static __noinline int logWrite(__u64 meta, const char *func, const char *msg, __u64 arg) {
  __u32 zero = 0;
  __u32 idx = 0;
  __u32 *pidx = bpf_map_lookup_elem(&logMapIndex, &zero);
  if (pidx)
    idx = *pidx;
  struct logMessage *m = bpf_map_lookup_elem(&logMap, &idx);
  if (!m)
    return 0;
  __builtin_memset(m, 0, sizeof(*m));
  m->level = (__s32)(meta & 0xff);
  m->line = (__u16)(meta >> 16);
  m->argLen = (meta >> 8) & 1;
  m->pid = bpf_get_current_pid_tgid() >> 32;
  bpf_probe_read_kernel_str(m->func, sizeof(m->func), func);
  bpf_probe_read_kernel_str(m->message, sizeof(m->message), msg);
  if (m->argLen && arg) {
    char digits[16] = {};
    int n = 0;
    for (int i = 0; i < 15; i++) {
      if (arg == 0)
        break;
      digits[n++ & 15] = '0' + (arg % 10);
      arg /= 10;
    }
    for (int i = 0; i < 15; i++) {
      if (i >= n)
        break;
      m->arg[i] = digits[(n - 1 - i) & 15];
    }
  }
  __u32 next = (idx + 1) % LOG_MAX_IDX;
  bpf_map_update_elem(&logMapIndex, &zero, &next, BPF_ANY);
  return 0;
}

static __always_inline void mvLog(const struct logcfg *c, const char *func, int line,
                                  const char *msg, int level, int hasArg, __u64 arg) {
  if (c->type == 0 || c->level < level)
    return;
  if (c->type != LOGMAP)
    return;
  logWrite((__u64)level | ((__u64)hasArg << 8) | ((__u64)(line & 0xffff) << 16), func, msg, arg);
}

/* Every logging site names its function; FN is set per probe or step. */
#define LOG_MSG(c, lvl, text) mvLog((c), FN, __LINE__, (text), (lvl), 0, 0)
#define LOG_ARG(c, lvl, text, v) mvLog((c), FN, __LINE__, (text), (lvl), 1, (__u64)(v))

#define PROBE_START(c)                                                     \
  struct logcfg c##_v;                                                     \
  const struct logcfg *c = &c##_v;                                         \
  readLogCfg(&c##_v);                                                      \
  LOG_ARG(c, LOG_LEVEL_DEBUG, "probe start", bpf_get_current_pid_tgid() >> 32)
#define PROBE_END(c)                                   \
  do {                                                 \
    LOG_MSG(c, LOG_LEVEL_DEBUG, "probe complete");     \
    return 0;                                          \
  } while (0)
#define PROBE_ERROR(c)                             \
  do {                                             \
    LOG_MSG(c, LOG_LEVEL_DEBUG, "probe error");    \
    return 0;                                      \
  } while (0)

/* A probe that only logs its start and end. */
#define LOG_ONLY_PROBE(sec, name)         \
  SEC(sec) int name(struct pt_regs *ctx) { \
    const char *FN = #name;               \
    PROBE_START(c);                       \
    PROBE_END(c);                         \
  }

/* ---- small helpers ----------------------------------------------------- */

static __always_inline __u32 currentPid(void) { return bpf_get_current_pid_tgid() >> 32; }
static __always_inline __u64 currentPidKey(void) { return bpf_get_current_pid_tgid() >> 32; }
/* Pairing key of one call: the thread, so concurrent calls of one process
 * keep their own entries. */
static __always_inline __u64 currentThreadKey(void) { return bpf_get_current_pid_tgid(); }

/* ::ffff:a.b.c.d, an IPv4 address seen through an AF_INET6 socket. */
static __always_inline int isV4Mapped(const __u8 *a) {
  __u32 w[3];
  __builtin_memcpy(w, a, 12);
  return w[0] == 0 && w[1] == 0 && w[2] == bpf_htonl(0xffff);
}

/* Only a full map is marked: an insert can also fail with -EBUSY when a probe
 * interrupts another user of the same bucket lock on this CPU, and reporting
 * that as "map full" sent operators after a limit that was never reached. */
static __always_inline void markMapFull(__u8 mapNo, int err) {
  if (err != MV_E2BIG)
    return;
  __u8 one = 1;
  bpf_map_update_elem(&mapClearCheck, &mapNo, &one, BPF_NOEXIST);
}

static __always_inline void countLosses(__u32 cause, __u32 count) {
  if (count == 0)
    return;
  __u64 *n = bpf_map_lookup_elem(&lossCount, &cause);
  if (n)
    __sync_fetch_and_add(n, count);
}
static __always_inline void countLoss(__u32 cause) { countLosses(cause, 1); }

#define MV_LOST_INFO 1
#define MV_LOST_STATE 2
#define MV_LOST_TCP 4

/* A session's insert met a full map: whether the session is lost is settled
 * at its end (closeSessionFunc). */
static __always_inline void markLost(const struct FourTupleKey *ft, __u8 bit, int err) {
  if (err != MV_E2BIG)
    return;
  __u8 *m = bpf_map_lookup_elem(&lostSessionMap, ft);
  if (m) {
    *m |= bit;
    return;
  }
  bpf_map_update_elem(&lostSessionMap, ft, &bit, BPF_NOEXIST);
}

/* Counts the session as lost to cause when one of its inserts met that
 * full map (the mark is read afresh: a value carried through the close
 * path's walk over the processes multiplies the states the verifier sees). */
static __always_inline void settleLost(const struct FourTupleKey *ft, __u8 bit, __u32 cause) {
  __u8 *m = bpf_map_lookup_elem(&lostSessionMap, ft);
  if (m && (*m & bit))
    countLoss(cause);
}

/* Remembers a call for its return probe. The calls are paired per thread,
 * so an entry still waiting means the return of the thread's previous call
 * never ran (the kernel ran out of return probe instances). */
static __always_inline int rememberCall(void *map, const void *key, const void *value) {
  int r = bpf_map_update_elem(map, key, value, BPF_NOEXIST);
  if (r == MV_EEXIST) {
    countLoss(MV_LOSS_RETURN);
    r = bpf_map_update_elem(map, key, value, BPF_ANY);
  } else if (r == MV_E2BIG) {
    countLoss(MV_LOSS_PAIRING_FULL);
  }
  return r;
}

/* Records the current process when one of its sessions appears (the probe
 * runs in the process's own context): its leader's start and name and its
 * argument list, so that its sessions can be named after it exits. */
static __always_inline void recordProcess(__u32 pid) {
  // Probes that run in softirq (a state change, a packet processed under
  // whichever task was running) see another process than the session's.
  if ((__u32)(bpf_get_current_pid_tgid() >> 32) != pid)
    return;
  struct task_struct *task = (struct task_struct *)bpf_get_current_task();
  struct task_struct *leader = BPF_CORE_READ(task, group_leader);
  __u64 start = BPF_CORE_READ(leader, start_time);
  __u64 comm[MV_COMM_LEN / 8] = {};
  bpf_core_read_str(comm, sizeof(comm), &leader->comm);
  __u64 cgroup = bpf_get_current_cgroup_id();
  struct ProcessRecord *old = bpf_map_lookup_elem(&processRecordMap, &pid);
  if (old && old->startTime == start && old->cgroupId == cgroup) {
    __u64 had[MV_COMM_LEN / 8];
    __builtin_memcpy(had, old->comm, sizeof(had));
    if (had[0] == comm[0] && had[1] == comm[1])
      return;
  }
  __u32 zero = 0;
  struct ProcessRecord *r = bpf_map_lookup_elem(&processScratch, &zero);
  if (!r)
    return;
  r->startTime = start;
  __builtin_memcpy(r->comm, comm, sizeof(comm));
  r->argsLen = 0;
  r->pad = 0;
  r->cgroupId = cgroup;
  struct mm_struct *mm = BPF_CORE_READ(task, mm);
  __u64 from = mm ? BPF_CORE_READ(mm, arg_start) : 0;
  __u64 to = mm ? BPF_CORE_READ(mm, arg_end) : 0;
  __u64 len = to > from ? to - from : 0;
  if (len > MV_ARGS_LEN - 1)
    len = MV_ARGS_LEN - 1;
  len &= MV_ARGS_LEN - 1;
  if (len > 0 && bpf_probe_read_user(r->args, len, (void *)from) == 0)
    r->argsLen = (__u32)len;
  bpf_map_update_elem(&processRecordMap, &pid, r, BPF_ANY);
}

/* Sockets holding a port other than the ones tracked since the bind. */
static __always_inline __u32 portHolders(const struct bindCheckKey *key) {
  __u32 *n = bpf_map_lookup_elem(&bindHolderMap, key);
  return n ? *n : 0;
}

/* A socket that bound its port explicitly goes away: the port stays a
 * service port while another socket still holds it. */
static __always_inline void releaseBoundPort(struct sock *sk) {
  __u64 id = (__u64)sk;
  struct bindCheckKey *held = bpf_map_lookup_elem(&boundSockMap, &id);
  if (!held)
    return;
  struct bindCheckKey key = *held;
  bpf_map_delete_elem(&boundSockMap, &id);
  __u32 *n = bpf_map_lookup_elem(&bindHolderMap, &key);
  if (n) {
    __sync_fetch_and_add(n, -1);
    if ((__s32)*n > 0)
      return;
  }
  bpf_map_delete_elem(&bindHolderMap, &key);
  bpf_map_delete_elem(&bindCheckMap, &key);
}

/* The NAT key of a session: its endpoints as they were before the rewrite. */
static __always_inline void natKeyOf(struct natKey *nk, const struct FourTupleKey *ft) {
  __builtin_memset(nk, 0, sizeof(*nk));
  if (ft->ipv == MV_IPV4_MARKER) {
    nk->sip = ft->saddr;
    nk->dip = ft->daddr;
  } else {
    __builtin_memcpy(nk->sipv6, ft->saddrv6, 16);
    __builtin_memcpy(nk->dipv6, ft->daddrv6, 16);
  }
  nk->sport = ft->sport;
  nk->dport = ft->dport;
}

/* Copies a recorded destination NAT rewrite into the session's figures. */
static __always_inline void attachNat(struct SessionStateValue *v, const struct FourTupleKey *ft) {
  struct natKey nk;
  natKeyOf(&nk, ft);
  struct natValue *nv = bpf_map_lookup_elem(&dNatTable, &nk);
  if (!nv)
    return;
  if (ft->ipv == MV_IPV4_MARKER)
    v->natDaddr = nv->targetIp;
  else
    __builtin_memcpy(v->natDaddrv6, nv->targetIpv6, 16);
}

/* Argument n (1-based) of the probed function on x86-64: six in registers,
 * the rest on the stack above the return address. */
static __always_inline __u64 readArg(struct pt_regs *ctx, int n) {
  switch (n) {
  case 1: return PT_REGS_PARM1(ctx);
  case 2: return PT_REGS_PARM2(ctx);
  case 3: return PT_REGS_PARM3(ctx);
  case 4: return PT_REGS_PARM4(ctx);
  case 5: return PT_REGS_PARM5(ctx);
  }
  if (n == 6)
    return ctx->r9;
  __u64 v = 0;
  if (n >= 7 && n <= 12)
    bpf_probe_read_kernel(&v, sizeof(v), (void *)(PT_REGS_SP(ctx) + 8 * (n - 6)));
  return v;
}

/* ---- trampoline (fentry/fexit) entry points ----------------------------- */

/* Argument i (0-based) of the traced function in a trampoline program's
 * context; for fexit, i = the function's argument count gives its return
 * value. i must be known to the verifier (a constant or read-only data):
 * each case is its own load at a fixed offset, the only context access the
 * verifier takes, and asm keeps the compiler from merging the cases into one
 * load at a computed offset. */
#define MV_CTX_AT(ctx, off)                                                  \
  ({                                                                         \
    __u64 _v;                                                                \
    asm volatile("%0 = *(u64 *)(%1 + " #off ")" : "=r"(_v) : "r"(ctx));      \
    _v;                                                                      \
  })
static __always_inline __u64 trampArg(__u64 *ctx, __u32 i) {
  switch (i) {
  case 0: return MV_CTX_AT(ctx, 0);
  case 1: return MV_CTX_AT(ctx, 8);
  case 2: return MV_CTX_AT(ctx, 16);
  case 3: return MV_CTX_AT(ctx, 24);
  case 4: return MV_CTX_AT(ctx, 32);
  case 5: return MV_CTX_AT(ctx, 40);
  case 6: return MV_CTX_AT(ctx, 48);
  case 7: return MV_CTX_AT(ctx, 56);
  case 8: return MV_CTX_AT(ctx, 64);
  case 9: return MV_CTX_AT(ctx, 72);
  case 10: return MV_CTX_AT(ctx, 80);
  case 11: return MV_CTX_AT(ctx, 88);
  }
  return 0;
}

/* The argument count of a function traced by fexit, written by the loader
 * from the running kernel's BTF (it differs between kernels: tcp_recvmsg
 * lost two arguments over the years), and the return value that follows the
 * arguments in the context. */
#define FEXIT_ARGS(fn) const volatile __u32 fexitArgs_##fn = 0
#define FEXIT_RET(ctx, fn) trampArg(ctx, fexitArgs_##fn)

#endif
