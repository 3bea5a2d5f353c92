// UDP session probes: datagrams per endpoint pair and process between two
// harvests, counted into the map udpSwitchIndex names.
#include "common.h"

/* Where ip6_make_skb keeps its flow descriptor, set by the loader from the
 * running kernel's BTF: the 1-based argument that is the struct flowi6
 * pointer, or else the argument that is the inet_cork_full holding it. */
const volatile int ip6FlowArg = 7;
const volatile int ip6CorkArg = 0;

static __always_inline __u32 udpHeaderLen(int marker) {
  return marker == MV_IPV4_MARKER ? 42 : marker == MV_IPV6_MARKER ? 62 : 22;
}

static __always_inline int isUdpSock(const struct logcfg *c, const char *FN, struct sock *sk) {
  __u16 proto = BPF_CORE_READ_BITFIELD_PROBED(sk, sk_protocol);
  if ((proto & MV_PROTO_UDP) == 0) {
    __u16 type = BPF_CORE_READ_BITFIELD_PROBED(sk, sk_type);
    LOG_ARG(c, LOG_LEVEL_INFO, "socket type error", type);
    return 0;
  }
  return 1;
}

static __always_inline int sameKey(const struct ProcessSessionKey *a, const struct ProcessSessionKey *b) {
  const __u32 *x = (const __u32 *)a, *y = (const __u32 *)b;
#pragma unroll
  for (int i = 0; i < (int)(sizeof(*a) / 4); ++i)
    if (x[i] != y[i])
      return 0;
  return 1;
}

/* The trampoline flavour runs a spare of every counting UDP program right
 * after it: the kernel skips a trampoline program on a CPU where the same
 * program is running already, which a preemptible kernel allows (a task
 * preempted inside it), and each skip would lose a datagram. The spare, a
 * program of its own, does the work then and nothing when the first ran:
 * its key is already stored, or its pending key already taken. */
static __always_inline void storeUdpKey(const struct logcfg *c, const char *FN, void *map,
                                        const struct ProcessSessionKey *key, const char *failText, int spare) {
  __u64 tid = currentThreadKey();
  if (spare) {
    struct ProcessSessionKey *had = bpf_map_lookup_elem(map, &tid);
    if (had && sameKey(had, key))
      return;
  }
  if (rememberCall(map, &tid, key) != 0)
    mvLog(c, FN, __LINE__, failText, LOG_LEVEL_WARN, 0, 0);
}

/* ---- probe bodies: typed arguments, shared by every attachment flavour -- */

static __always_inline int sendKey4Body(const char *FN, struct sock *sk, struct flowi4 *fl4, int spare) {
  PROBE_START(c);
  if (!isUdpSock(c, FN, sk))
    PROBE_ERROR(c);
  struct ProcessSessionKey key;
  __builtin_memset(&key, 0, sizeof(key));
  key.pid = currentPid();
  key.fourTuple.saddr = BPF_CORE_READ(fl4, saddr);
  key.fourTuple.daddr = BPF_CORE_READ(fl4, daddr);
  key.fourTuple.sport = bpf_ntohs(BPF_CORE_READ(fl4, uli.ports.sport));
  key.fourTuple.dport = bpf_ntohs(BPF_CORE_READ(fl4, uli.ports.dport));
  key.fourTuple.ipv = MV_IPV4_MARKER;
  storeUdpKey(c, FN, &udpSendSock, &key, "udpSendSock Map Update Fail", spare);
  PROBE_END(c);
}

static __always_inline int sendKey6Body(const char *FN, struct sock *sk, struct flowi6 *fl6, int spare) {
  PROBE_START(c);
  if (!isUdpSock(c, FN, sk))
    PROBE_ERROR(c);
  if (!fl6) {
    LOG_MSG(c, LOG_LEVEL_WARN, "flow is Null");
    PROBE_ERROR(c);
  }
  struct ProcessSessionKey key;
  __builtin_memset(&key, 0, sizeof(key));
  key.pid = currentPid();
  bpf_core_read(key.fourTuple.saddrv6, 16, &fl6->saddr);
  bpf_core_read(key.fourTuple.daddrv6, 16, &fl6->daddr);
  key.fourTuple.sport = bpf_ntohs(BPF_CORE_READ(fl6, uli.ports.sport));
  key.fourTuple.dport = bpf_ntohs(BPF_CORE_READ(fl6, uli.ports.dport));
  key.fourTuple.ipv = MV_IPV6_MARKER;
  storeUdpKey(c, FN, &udpSendSock, &key, "udpSendSock Map Update Fail", spare);
  PROBE_END(c);
}

static __always_inline int updateUdpIn(const struct logcfg *c, void *map, const struct ProcessSessionKey *key,
                                       int isSend, int bytes, __u32 headerLen) {
  const char *FN = "setUdpSessionState";
  struct SessionStateValue *v = bpf_map_lookup_elem(map, key);
  if (!v) {
    struct SessionStateValue init = {};
    const struct FourTupleKey *ft = &key->fourTuple;
    struct bindCheckKey bk = {.port = ft->sport, .protocol = MV_PROTO_UDP};
    if (bpf_map_lookup_elem(&bindCheckMap, &bk) || ft->sport < ft->dport)
      init.direction = MV_DIRECTION_IN;
    else
      init.direction = MV_DIRECTION_OUT;
    init.ether = (__u16)ft->ipv;
    init.protocol = MV_PROTO_UDP;
    init.headerLen = headerLen;
    // Insert empty, then add in place: two CPUs creating the entry at once
    // both keep their counts.
    int r = bpf_map_update_elem(map, key, &init, BPF_NOEXIST);
    if (r != 0 && r != MV_EEXIST) {
      LOG_MSG(c, LOG_LEVEL_WARN, "udpSessionStateMap Update Fail");
      markMapFull(UDP_STATE_MAP, r);
      if (r == MV_E2BIG)
        countLoss(MV_LOSS_UDP_STATE_FULL);
      return BPF_RET_ERROR;
    }
    if (r == 0)
      recordProcess(key->pid);
    v = bpf_map_lookup_elem(map, key);
    if (!v) {
      LOG_MSG(c, LOG_LEVEL_WARN, "udpSessionStateMap Update Fail");
      return BPF_RET_ERROR;
    }
  }
  if (v->direction == MV_DIRECTION_OUT)
    attachNat(v, &key->fourTuple);
  v->ether = (__u16)key->fourTuple.ipv;
  v->protocol = MV_PROTO_UDP;
  v->headerLen = headerLen;
  if (isSend) {
    __sync_fetch_and_add(&v->sendCount, 1);
    if (bytes > 0)
      __sync_fetch_and_add(&v->sendByte, (__u64)bytes);
  } else {
    __sync_fetch_and_add(&v->recvCount, 1);
    if (bytes > 0)
      __sync_fetch_and_add(&v->recvByte, (__u64)bytes);
  }
  return BPF_RET_OK;
}

static __always_inline int setUdpSessionState(const struct logcfg *c, const struct ProcessSessionKey *key,
                                              int isSend, int bytes, __u32 headerLen) {
  const char *FN = "setUdpSessionState";
  __u8 zero = 0;
  __u8 *idx = bpf_map_lookup_elem(&udpSwitchIndex, &zero);
  if (!idx)
    return BPF_RET_ERROR;
  if (*idx == 0)
    return updateUdpIn(c, &udpSessionStateMap0, key, isSend, bytes, headerLen);
  if (*idx == 1)
    return updateUdpIn(c, &udpSessionStateMap1, key, isSend, bytes, headerLen);
  LOG_MSG(c, LOG_LEVEL_WARN, "udpSessionStateMap Update Fail");
  return BPF_RET_ERROR;
}

/* A receive call consumes its datagram: len is what the call copied and
 * returns, or minus it when the call only peeked (the read that follows
 * counts it). Counted here, not at the call's return: a call already
 * waiting when the probes attached returns unseen, its datagram with it.
 * The trampoline flavour runs two programs here (pair): whichever runs
 * first for a datagram counts it and leaves it in udpRecvSock for the
 * other, which only takes it away; with one of them skipped, the other
 * counts. */
static __always_inline int recvCountBody(const char *FN, struct sk_buff *skb, int len, int pair) {
  if (len < 0)
    return 0;
  __u64 tid = currentThreadKey();
  __u64 id = (__u64)skb;
  if (pair) {
    __u64 *had = bpf_map_lookup_elem(&udpRecvSock, &tid);
    if (had && *had == id) {
      bpf_map_delete_elem(&udpRecvSock, &tid);
      return 0;
    }
  }
  PROBE_START(c);
  unsigned char *head = BPF_CORE_READ(skb, head);
  __u16 nh = BPF_CORE_READ(skb, network_header);
  __u16 th = BPF_CORE_READ(skb, transport_header);
  struct ProcessSessionKey key;
  __builtin_memset(&key, 0, sizeof(key));
  key.pid = currentPid();
  __u8 ip[20] = {};
  bpf_probe_read_kernel(ip, sizeof(ip), head + nh);
  __u8 version = ip[0] >> 4;
  if (version == 4) {
    __builtin_memcpy(&key.fourTuple.saddr, &ip[16], 4);
    __builtin_memcpy(&key.fourTuple.daddr, &ip[12], 4);
    key.fourTuple.ipv = MV_IPV4_MARKER;
  } else if (version == 6) {
    bpf_probe_read_kernel(key.fourTuple.saddrv6, 16, head + nh + 24);
    bpf_probe_read_kernel(key.fourTuple.daddrv6, 16, head + nh + 8);
    key.fourTuple.ipv = MV_IPV6_MARKER;
  }
  __be16 ports[2] = {};
  bpf_probe_read_kernel(ports, sizeof(ports), head + th);
  key.fourTuple.sport = bpf_ntohs(ports[1]);
  key.fourTuple.dport = bpf_ntohs(ports[0]);
  if (pair && bpf_map_update_elem(&udpRecvSock, &tid, &id, BPF_ANY) != 0)
    LOG_MSG(c, LOG_LEVEL_WARN, "udpRecvSock Map Update Fail");
  if (setUdpSessionState(c, &key, 0, len, udpHeaderLen(key.fourTuple.ipv)) != 0)
    LOG_MSG(c, LOG_LEVEL_INFO, "Set UDP SessionState Fail");
  PROBE_END(c);
}

/* A send call returned: count its datagram under the key its thread
 * stored during the call. The key lives for this one call, so an AF_INET6
 * socket sending to an IPv4 address (udpv6_sendmsg calling udp_sendmsg)
 * counts once, at the inner return. */
static __always_inline int sendReturnBody(const char *FN, int ret, int spare) {
  __u64 tid = currentThreadKey();
  if (spare && !bpf_map_lookup_elem(&udpSendSock, &tid))
    return 0;
  PROBE_START(c);
  struct ProcessSessionKey key;
  struct ProcessSessionKey *pk = bpf_map_lookup_elem(&udpSendSock, &tid);
  if (pk) {
    __builtin_memcpy(&key, pk, sizeof(key));
    bpf_map_delete_elem(&udpSendSock, &tid);
  }
  // The functions return int: errors are not traffic.
  if (ret < 0) {
    LOG_MSG(c, LOG_LEVEL_WARN, "send ret error");
    PROBE_ERROR(c);
  }
  if (!pk) {
    LOG_MSG(c, LOG_LEVEL_WARN, "udpsendSock data is Null");
    PROBE_ERROR(c);
  }
  if (setUdpSessionState(c, &key, 1, ret, udpHeaderLen(key.fourTuple.ipv)) != 0) {
    LOG_MSG(c, LOG_LEVEL_INFO, "Set UDP SessionState Fail");
    PROBE_ERROR(c);
  }
  PROBE_END(c);
}

/* A UDP socket goes away: the port it bound itself, not the ports of the
 * process's other sockets, stops being held by it. */
static __always_inline int udpDestroyBody(const char *FN, struct sock *sk) {
  PROBE_START(c);
  if (sk)
    releaseBoundPort(sk);
  PROBE_END(c);
}

/* ---- kprobe and kretprobe entry points --------------------------------- */

SEC("kprobe/ip_make_skb")
int kprobe__ip_make_skb(struct pt_regs *ctx) {
  return sendKey4Body("kprobe__ip_make_skb", (struct sock *)PT_REGS_PARM1(ctx), (struct flowi4 *)PT_REGS_PARM2(ctx), 0);
}

/* The flow descriptor from the argument ip6FlowArg names, or from the
 * cork ip6CorkArg names (arg: that argument's value). */
static __always_inline struct flowi6 *ip6Flow(__u64 arg) {
  if (ip6FlowArg > 0)
    return (struct flowi6 *)arg;
  struct inet_cork_full *cork = (struct inet_cork_full *)arg;
  if (ip6CorkArg > 0 && cork)
    return (struct flowi6 *)__builtin_preserve_access_index(&cork->fl.u.ip6);
  return 0;
}

SEC("kprobe/ip6_make_skb")
int kprobe__ip6_make_skb(struct pt_regs *ctx) {
  struct flowi6 *fl6 = ip6Flow(readArg(ctx, ip6FlowArg > 0 ? ip6FlowArg : ip6CorkArg));
  return sendKey6Body("kprobe__ip6_make_skb", (struct sock *)PT_REGS_PARM1(ctx), fl6, 0);
}

LOG_ONLY_PROBE("kretprobe/ip_make_skb", kretprobe__ip_make_skb)
LOG_ONLY_PROBE("kretprobe/ip6_make_skb", kretprobe__ip6_make_skb)

SEC("kprobe/skb_consume_udp")
int kprobe__skb_consume_udp(struct pt_regs *ctx) {
  return recvCountBody("kprobe__skb_consume_udp", (struct sk_buff *)PT_REGS_PARM2(ctx), (int)PT_REGS_PARM3(ctx), 0);
}

LOG_ONLY_PROBE("kretprobe/skb_consume_udp", kretprobe__skb_consume_udp)
LOG_ONLY_PROBE("kprobe/udp_sendmsg", kprobe__udp_sendmsg)
LOG_ONLY_PROBE("kprobe/udpv6_sendmsg", kprobe__udpv6_sendmsg)
LOG_ONLY_PROBE("kprobe/udp_recvmsg", kprobe__udp_recvmsg)
LOG_ONLY_PROBE("kprobe/udpv6_recvmsg", kprobe__udpv6_recvmsg)

SEC("kretprobe/udp_sendmsg")
int kretprobe__udp_sendmsg(struct pt_regs *ctx) { return sendReturnBody("kretprobe__udp_sendmsg", (int)PT_REGS_RC(ctx), 0); }

SEC("kretprobe/udpv6_sendmsg")
int kretprobe__udpv6_sendmsg(struct pt_regs *ctx) {
  return sendReturnBody("kretprobe__udpv6_sendmsg", (int)PT_REGS_RC(ctx), 0);
}

// Receives are counted where the datagram is consumed: the returns of the
// receive calls are not attached.
LOG_ONLY_PROBE("kretprobe/udp_recvmsg", kretprobe_udp_recvmsg)
LOG_ONLY_PROBE("kretprobe/udpv6_recvmsg", kretprobe_udpv6_recvmsg)

SEC("kprobe/udpv6_destroy_sock")
int kprobe__udp_destroy_sock(struct pt_regs *ctx) {
  return udpDestroyBody("udp_destroy_sock_func", (struct sock *)PT_REGS_PARM1(ctx));
}

SEC("kprobe/udpv6_destroy_sock")
int kprobe__udpv6_destroy_sock(struct pt_regs *ctx) {
  return udpDestroyBody("udp_destroy_sock_func", (struct sock *)PT_REGS_PARM1(ctx));
}

/* ---- trampoline entry points over the same bodies ----------------------- */

FEXIT_ARGS(udp_sendmsg);
FEXIT_ARGS(udpv6_sendmsg);

#define FENTRY_SEND4(name, spare)                                        \
  SEC("fentry/ip_make_skb")                                              \
  int BPF_PROG(name, struct sock *sk, struct flowi4 *fl4) { return sendKey4Body(#name, sk, fl4, spare); }
FENTRY_SEND4(fentry__ip_make_skb, 0)
FENTRY_SEND4(fentry__ip_make_skb_spare, 1)

#define FENTRY_SEND6(name, spare)                                                          \
  SEC("fentry/ip6_make_skb")                                                               \
  int BPF_PROG(name, struct sock *sk) {                                                    \
    struct flowi6 *fl6 = ip6Flow(trampArg(ctx, (ip6FlowArg > 0 ? ip6FlowArg : ip6CorkArg) - 1)); \
    return sendKey6Body(#name, sk, fl6, spare);                                            \
  }
FENTRY_SEND6(fentry__ip6_make_skb, 0)
FENTRY_SEND6(fentry__ip6_make_skb_spare, 1)

#define FENTRY_CONSUME(name, pair)                                                          \
  SEC("fentry/skb_consume_udp")                                                             \
  int BPF_PROG(name, struct sock *sk, struct sk_buff *skb, int len) { return recvCountBody(#name, skb, len, pair); }
FENTRY_CONSUME(fentry__skb_consume_udp, 1)
FENTRY_CONSUME(fentry__skb_consume_udp_spare, 1)

#define FEXIT_COUNT(fn)                                                                              \
  SEC("fexit/" #fn)                                                                                   \
  int BPF_PROG(fexit__##fn) { return sendReturnBody("fexit__" #fn, (int)FEXIT_RET(ctx, fn), 0); }       \
  SEC("fexit/" #fn)                                                                                   \
  int BPF_PROG(fexit__##fn##_spare) { return sendReturnBody("fexit__" #fn "_spare", (int)FEXIT_RET(ctx, fn), 1); }
FEXIT_COUNT(udp_sendmsg)
FEXIT_COUNT(udpv6_sendmsg)

SEC("fentry/udpv6_destroy_sock")
int BPF_PROG(fentry__udp_destroy_sock, struct sock *sk) { return udpDestroyBody("udp_destroy_sock_func", sk); }

char LICENSE[] SEC("license") __weak = "GPL";
