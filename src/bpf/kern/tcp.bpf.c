// TCP session probes: connect, accept, send, receive and the close paths.
#include "common.h"

static __always_inline int sockState(struct sock *sk) { return BPF_CORE_READ(sk, __sk_common.skc_state); }

/* Sessions on the local port of an accepted connection are inbound. */
static __always_inline void markServicePort(const struct logcfg *c, struct sock *sk) {
  const char *FN = "markServicePort";
  struct bindCheckKey bk = {.port = BPF_CORE_READ(sk, __sk_common.skc_num), .protocol = MV_PROTO_TCP};
  if (bk.port == 0 || bpf_map_lookup_elem(&bindCheckMap, &bk))
    return;
  __u16 stream = 1;
  int r = bpf_map_update_elem(&bindCheckMap, &bk, &stream, BPF_NOEXIST);
  if (r != 0 && r != MV_EEXIST)
    LOG_ARG(c, LOG_LEVEL_WARN, "bindCheckMap Update Fail", -r);
}

/* Builds the session key of a socket; fails for other families, missing ports
 * and ports outside the white list. */
static __always_inline int setFourTupleKey(const struct logcfg *c, struct sock *sk,
                                           struct ProcessSessionKey *key) {
  const char *FN = "setFourTupleKey";
  __builtin_memset(key, 0, sizeof(*key));
  key->pid = currentPid();
  struct FourTupleKey *ft = &key->fourTuple;
  __u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);
  if (family == AF_INET) {
    ft->saddr = BPF_CORE_READ(sk, __sk_common.skc_rcv_saddr);
    ft->daddr = BPF_CORE_READ(sk, __sk_common.skc_daddr);
    ft->ipv = MV_IPV4_MARKER;
  } else if (family == AF_INET6) {
    bpf_core_read(ft->saddrv6, 16, &sk->__sk_common.skc_v6_rcv_saddr);
    bpf_core_read(ft->daddrv6, 16, &sk->__sk_common.skc_v6_daddr);
    ft->ipv = MV_IPV6_MARKER;
    // An AF_INET6 socket talking to an ::ffff: address carries IPv4: its
    // packets have IPv4 headers and its NAT rewrites are IPv4 ones.
    if (isV4Mapped(ft->daddrv6)) {
      __builtin_memset(ft->saddrv6, 0, 16);
      __builtin_memset(ft->daddrv6, 0, 16);
      ft->saddr = BPF_CORE_READ(sk, __sk_common.skc_rcv_saddr);
      ft->daddr = BPF_CORE_READ(sk, __sk_common.skc_daddr);
      ft->ipv = MV_IPV4_MARKER;
    }
  } else {
    LOG_ARG(c, LOG_LEVEL_INFO, "family value error", family);
    return BPF_RET_ERROR;
  }
  __u16 sport = BPF_CORE_READ(sk, __sk_common.skc_num);
  if (sport == 0) {
    struct inet_sock *inet = (struct inet_sock *)sk;
    sport = bpf_ntohs(BPF_CORE_READ(inet, inet_sport));
    if (sport == 0) {
      LOG_ARG(c, LOG_LEVEL_ERROR, "Src Port Info Error", sport);
      return BPF_RET_ERROR;
    }
  }
  __u16 dport = bpf_ntohs(BPF_CORE_READ(sk, __sk_common.skc_dport));
  if (dport == 0) {
    LOG_ARG(c, LOG_LEVEL_ERROR, "Dst Port Info Error", dport);
    return BPF_RET_ERROR;
  }
  ft->sport = sport;
  ft->dport = dport;
  __u16 any = 0;
  if (bpf_map_lookup_elem(&portWhiteListMap, &any) || bpf_map_lookup_elem(&portWhiteListMap, &sport) ||
      bpf_map_lookup_elem(&portWhiteListMap, &dport))
    return BPF_RET_OK;
  return BPF_RET_ERROR;
}

/* Records that the process used the 4-tuple and that it was seen in state. */
static __always_inline int setSessionInfo(const struct logcfg *c, const struct ProcessSessionKey *key,
                                          struct sock *sk, int state) {
  const char *FN = "setSessionInfo";
  const struct FourTupleKey *ft = &key->fourTuple;
  struct SessionInfo *si = bpf_map_lookup_elem(&sessionInfoMap, ft);
  if (!si) {
    struct SessionInfo zero = {};
    int r = bpf_map_update_elem(&sessionInfoMap, ft, &zero, BPF_NOEXIST);
    if (r != 0 && r != MV_EEXIST) {
      markMapFull(SESSION_INFO_MAP, r);
      markLost(ft, MV_LOST_INFO, r);
      LOG_ARG(c, LOG_LEVEL_WARN, "sessionInfoMap Update Fail", -r);
      return BPF_RET_ERROR;
    }
    si = bpf_map_lookup_elem(&sessionInfoMap, ft);
    if (!si) {
      LOG_MSG(c, LOG_LEVEL_WARN, "Session Info NULL");
      return BPF_RET_ERROR;
    }
  }
  si->state |= (__u16)(1u << (state & 15));
  // The socket that moves the session's traffic owns it (the latest one,
  // should an end have gone unseen).
  __u64 owner = (__u64)sk;
  __u64 *had = bpf_map_lookup_elem(&sessionSockMap, ft);
  if (!had || *had != owner)
    bpf_map_update_elem(&sessionSockMap, ft, &owner, BPF_ANY);
#pragma unroll
  for (int i = 0; i < MV_SESSION_PIDS; i++) {
    if (si->pid[i] == key->pid)
      return BPF_RET_OK;
    if (si->pid[i] == 0) {
      si->pid[i] = key->pid;
      return BPF_RET_OK;
    }
  }
  LOG_MSG(c, LOG_LEVEL_WARN, "Set PID fail");
  return BPF_RET_ERROR;
}

struct tcpCounters {
  __u32 sendCount;
  __u32 recvCount;
  __u64 sendByte;
  __u64 recvByte;
  __u32 headerLen;
};

static __always_inline int setSessionState(const struct logcfg *c, const struct ProcessSessionKey *key,
                                           __u8 direction, const struct tcpCounters *cnt) {
  const char *FN = "setSessionState";
  struct SessionStateValue v = {};
  struct SessionStateValue *old = bpf_map_lookup_elem(&sessionStateMap, key);
  if (old)
    __builtin_memcpy(&v, old, sizeof(v));
  if (v.direction == MV_DIRECTION_UNKNOWN) {
    if (direction == MV_DIRECTION_UNKNOWN) {
      struct bindCheckKey bk = {.port = key->fourTuple.sport, .protocol = MV_PROTO_TCP};
      direction = bpf_map_lookup_elem(&bindCheckMap, &bk) ? MV_DIRECTION_IN : MV_DIRECTION_OUT;
    }
    v.direction = direction;
  }
  if (v.direction == MV_DIRECTION_OUT)
    attachNat(&v, &key->fourTuple);
  v.ether = (__u16)key->fourTuple.ipv;
  v.protocol = MV_PROTO_TCP;
  v.sendCount = cnt->sendCount;
  v.recvCount = cnt->recvCount;
  v.sendByte = cnt->sendByte;
  v.recvByte = cnt->recvByte;
  v.headerLen = cnt->headerLen;
  int r = bpf_map_update_elem(&sessionStateMap, key, &v, BPF_ANY);
  if (r != 0) {
    LOG_ARG(c, LOG_LEVEL_WARN, "sessionStateMap Update Fail", -r);
    markMapFull(SESSION_STATE_MAP, r);
    markLost(&key->fourTuple, MV_LOST_STATE, r);
    return BPF_RET_ERROR;
  }
  if (!old)
    recordProcess(key->pid);
  return BPF_RET_OK;
}

/* The kernel's tick rate, set by the loader: icsk_rto is held in ticks. */
const volatile __u32 kernelHz = 250;

/* The socket's quality figures now: retransmissions and losses are the
 * socket's own cumulative totals, the timeout its current value in ms. */
static __always_inline void readTcpFigures(struct sock *sk, struct TCPStateValue *f) {
  struct tcp_sock *tp = (struct tcp_sock *)sk;
  f->latency = BPF_CORE_READ(tp, srtt_us) >> 3;
  f->jitter = BPF_CORE_READ(tp, mdev_us) >> 2;
  __u32 hz = kernelHz ? kernelHz : 250;
  f->rto = (__u32)((__u64)BPF_CORE_READ(tp, inet_conn.icsk_rto) * 1000 / hz);
  f->retransCount = BPF_CORE_READ(tp, total_retrans);
  f->lostCount = bpf_core_field_exists(tp->lost) ? BPF_CORE_READ(tp, lost) : 0;
}

static __always_inline int setTCPState(const struct logcfg *c, const struct ProcessSessionKey *key,
                                       struct sock *sk) {
  const char *FN = "setTCPState";
  if (key->pid == 0) {
    LOG_ARG(c, LOG_LEVEL_ERROR, "PID Zere Error", key->pid);
    return BPF_RET_ERROR;
  }
  struct TCPStateValue *v = bpf_map_lookup_elem(&tcpStateMap, key);
  if (!v) {
    struct TCPStateValue zero = {};
    int r = bpf_map_update_elem(&tcpStateMap, key, &zero, BPF_NOEXIST);
    if (r != 0 && r != MV_EEXIST) {
      markMapFull(TCP_STATE_MAP, r);
      markLost(&key->fourTuple, MV_LOST_TCP, r);
      LOG_ARG(c, LOG_LEVEL_ERROR, "TCP STATE MAP Update Fail", -r);
      return BPF_RET_ERROR;
    }
    v = bpf_map_lookup_elem(&tcpStateMap, key);
    if (!v) {
      LOG_MSG(c, LOG_LEVEL_ERROR, "TCP MAP Value Null");
      return BPF_RET_ERROR;
    }
  }
  struct TCPStateValue f;
  readTcpFigures(sk, &f);
  if (f.latency == 0)
    LOG_ARG(c, LOG_LEVEL_WARN, "Latency Value Error", f.latency);
  else
    v->latency = f.latency;
  if (f.jitter == 2500000)
    LOG_ARG(c, LOG_LEVEL_ERROR, "Jitter Value Error", f.jitter);
  else
    v->jitter = f.jitter;
  v->rto = f.rto;
  v->retransCount = f.retransCount;
  v->lostCount = f.lostCount;
  return BPF_RET_OK;
}

static __always_inline void readCounters(struct sock *sk, int marker, struct tcpCounters *cnt) {
  struct tcp_sock *tp = (struct tcp_sock *)sk;
  cnt->sendCount = BPF_CORE_READ(tp, segs_out);
  cnt->recvCount = BPF_CORE_READ(tp, segs_in);
  cnt->sendByte = BPF_CORE_READ(tp, bytes_sent);
  cnt->recvByte = BPF_CORE_READ(tp, bytes_received);
  // The peer's FIN takes one sequence number, which the kernel's received
  // total counts as a byte.
  unsigned long flags = BPF_CORE_READ(sk, __sk_common.skc_flags);
  if (((flags >> bpf_core_enum_value(enum sock_flags, SOCK_DONE)) & 1) && cnt->recvByte > 0)
    cnt->recvByte -= 1;
  __u32 ipHdr = marker == MV_IPV4_MARKER ? 20 : marker == MV_IPV6_MARKER ? 40 : 0;
  cnt->headerLen = 14 + ipHdr + BPF_CORE_READ(tp, tcp_header_len) + BPF_CORE_READ(tp, inet_conn.icsk_ext_hdr_len);
}

/* Adds an ended session's figures to the record of its key still waiting:
 * counters and cumulative sums add up (the collector subtracts the last
 * reading it took of the earlier session), the latest figures win. Taken by
 * the drain meanwhile, the session's own record goes in instead. */
static __always_inline int foldClose(const struct ProcessSessionKey *key, const struct CloseStateValue *cv) {
  struct CloseStateValue *w = bpf_map_lookup_elem(&closeStateMap, key);
  if (w) {
    struct CloseStateValue sum = *w;
    sum.sessionState.sendCount += cv->sessionState.sendCount;
    sum.sessionState.recvCount += cv->sessionState.recvCount;
    sum.sessionState.sendByte += cv->sessionState.sendByte;
    sum.sessionState.recvByte += cv->sessionState.recvByte;
    sum.tcpState.retransCount += cv->tcpState.retransCount;
    sum.tcpState.lostCount += cv->tcpState.lostCount;
    if (cv->tcpState.latency > sum.tcpState.latency)
      sum.tcpState.latency = cv->tcpState.latency;
    sum.tcpState.jitter = cv->tcpState.jitter;
    sum.tcpState.rto = cv->tcpState.rto;
    sum.folded += 1;
    if (bpf_map_update_elem(&closeStateMap, key, &sum, BPF_EXIST) == 0)
      return 0;
  }
  return bpf_map_update_elem(&closeStateMap, key, cv, BPF_NOEXIST);
}

/* One process's share of an ended 4-tuple (key names the process): its
 * close record, its open entries dropped. A subprogram of its own: the walk
 * over the processes would otherwise multiply the states the verifier sees. */
static __noinline int closeOnePid(const struct logcfg *c, struct ProcessSessionKey *key,
                                  const struct tcpCounters *cnt, const struct TCPStateValue *f) {
  const char *FN = "closeSessionFunc";
  struct CloseStateValue cv = {};
  int haveState = 0;
  struct SessionStateValue *sv = bpf_map_lookup_elem(&sessionStateMap, key);
  if (sv) {
    haveState = 1;
    // The rewrite the session was seen with stays when the table entry is
    // gone (evicted, or never written again).
    cv.sessionState.natDaddr = sv->natDaddr;
    __builtin_memcpy(cv.sessionState.natDaddrv6, sv->natDaddrv6, 16);
    if (sv->direction == MV_DIRECTION_OUT)
      attachNat(&cv.sessionState, &key->fourTuple);
    cv.sessionState.ether = sv->ether;
    cv.sessionState.direction = sv->direction;
    cv.sessionState.protocol = sv->protocol;
    cv.sessionState.sendCount = cnt->sendCount;
    cv.sessionState.recvCount = cnt->recvCount;
    cv.sessionState.sendByte = cnt->sendByte;
    cv.sessionState.recvByte = cnt->recvByte;
    cv.sessionState.headerLen = cnt->headerLen;
    if (bpf_map_delete_elem(&sessionStateMap, key) != 0)
      LOG_MSG(c, LOG_LEVEL_WARN, "session State Map Delete Fail!");
  }
  struct TCPStateValue *tv = bpf_map_lookup_elem(&tcpStateMap, key);
  if (tv) {
    if (haveState) {
      cv.tcpState.retransCount = f->retransCount;
      cv.tcpState.lostCount = f->lostCount;
      cv.tcpState.latency = f->latency > tv->latency ? f->latency : tv->latency;
      cv.tcpState.jitter = f->jitter != 2500000 ? f->jitter : tv->jitter;
      cv.tcpState.rto = f->rto;
    }
    bpf_map_delete_elem(&tcpStateMap, key);
  } else if (haveState) {
    settleLost(&key->fourTuple, MV_LOST_TCP, MV_LOSS_TCP_STATE_FULL);
  }
  // A process with no figures has nothing to report: an empty record
  // would only take a slot.
  if (!haveState) {
    settleLost(&key->fourTuple, MV_LOST_STATE, MV_LOSS_SESSION_STATE_FULL);
    return 0;
  }
  int r = bpf_map_update_elem(&closeStateMap, key, &cv, BPF_NOEXIST);
  // The key was used again (a fixed or wrapped port) before the drain took
  // the last session's record: this session's figures join it.
  if (r == MV_EEXIST && foldClose(key, &cv) == 0)
    return 0;
  if (r == MV_EEXIST) {
    countLoss(MV_LOSS_CLOSE_WAITING);
  } else if (r != 0) {
    LOG_ARG(c, LOG_LEVEL_WARN, "closeStateMap Update Fail", -r);
    markMapFull(CLOSE_STATE_MAP, r);
    if (r == MV_E2BIG)
      countLoss(MV_LOSS_CLOSE_STATE_FULL);
  }
  return 0;
}

/* Moves the final figures of every process of an ended 4-tuple into
 * closeStateMap and drops the open entries; later close paths find nothing.
 * The figures are read from the socket itself: data written before close()
 * is still being sent when close() returns. */
static __always_inline int closeSessionFunc(const struct logcfg *c, struct ProcessSessionKey *key,
                                            struct sock *sk) {
  const char *FN = "closeSessionFunc";
  __u64 *owner = bpf_map_lookup_elem(&sessionSockMap, &key->fourTuple);
  if (owner && *owner != (__u64)sk)
    return BPF_RET_OK;  // another socket of the 4-tuple: not the session's end
  struct SessionInfo *si = bpf_map_lookup_elem(&sessionInfoMap, &key->fourTuple);
  if (!si) {
    // The first close path settles what the session's inserts met.
    settleLost(&key->fourTuple, MV_LOST_INFO, MV_LOSS_SESSION_INFO_FULL);
    bpf_map_delete_elem(&lostSessionMap, &key->fourTuple);
    LOG_MSG(c, LOG_LEVEL_WARN, "Session info NULL");
    return BPF_RET_ERROR;
  }
  struct SessionInfo info;
  __builtin_memcpy(&info, si, sizeof(info));
  // Close paths of one socket may run at once on two CPUs: the one whose
  // delete takes the entry ends the session.
  if (bpf_map_delete_elem(&sessionInfoMap, &key->fourTuple) != 0)
    return BPF_RET_OK;
  bpf_map_delete_elem(&sessionSockMap, &key->fourTuple);

  struct tcpCounters cnt;
  readCounters(sk, key->fourTuple.ipv, &cnt);
  struct TCPStateValue f;
  readTcpFigures(sk, &f);
#pragma unroll
  for (int i = 0; i < MV_SESSION_PIDS; i++) {
    if (info.pid[i] == 0)
      break;
    key->pid = info.pid[i];
    closeOnePid(c, key, &cnt, &f);
  }
  bpf_map_delete_elem(&lostSessionMap, &key->fourTuple);
  struct natKey nk;
  natKeyOf(&nk, &key->fourTuple);
  bpf_map_delete_elem(&dNatTable, &nk);
  return BPF_RET_OK;
}


/* ---- pairing of entry and return probes -------------------------------- */

static __always_inline void storeSock(const struct logcfg *c, const char *FN, void *map, struct sock *sk,
                                      const char *failText) {
  __u64 pid = currentThreadKey();
  __u64 addr = (__u64)sk;
  if (rememberCall(map, &pid, &addr) != 0)
    mvLog(c, FN, __LINE__, failText, LOG_LEVEL_WARN, 0, 0);
}

/* Takes and forgets the socket stored by the entry probe; 0 when none. */
static __always_inline struct sock *takeSock(void *map) {
  __u64 pid = currentThreadKey();
  __u64 *addr = bpf_map_lookup_elem(map, &pid);
  if (!addr)
    return 0;
  struct sock *sk = (struct sock *)*addr;
  bpf_map_delete_elem(map, &pid);
  return sk;
}

/* An entry probe that only remembers its socket for the return probe. */
#define STORE_SOCK_PROBE(sym, map, failText)                                    \
  SEC("kprobe/" #sym)                                                           \
  int kprobe__##sym(struct pt_regs *ctx) {                                      \
    const char *FN = "kprobe__" #sym;                                           \
    PROBE_START(c);                                                             \
    storeSock(c, FN, &map, (struct sock *)PT_REGS_PARM1(ctx), failText);        \
    PROBE_END(c);                                                               \
  }

/* ---- probe bodies: typed arguments, shared by every attachment flavour -- */

static __always_inline int connectReturnBody(const char *FN, struct sock *sk, int ret) {
  PROBE_START(c);
  if (!sk) {
    LOG_MSG(c, LOG_LEVEL_WARN, "connectsock data is Null");
    PROBE_ERROR(c);
  }
  if (ret != 0) {
    LOG_MSG(c, LOG_LEVEL_WARN, "tcp_connect ret error");
    PROBE_ERROR(c);
  }
  struct ProcessSessionKey key;
  if (setFourTupleKey(c, sk, &key) != 0) {
    LOG_MSG(c, LOG_LEVEL_WARN, "Set ProcessSessionKey Fail");
    PROBE_ERROR(c);
  }
  if (setSessionInfo(c, &key, sk, TCP_SYN_SENT_STATE) != 0) {
    LOG_MSG(c, LOG_LEVEL_WARN, "Set SessionInfo Fail");
    PROBE_ERROR(c);
  }
  struct tcpCounters zero = {};
  if (setSessionState(c, &key, MV_DIRECTION_OUT, &zero) != 0) {
    LOG_MSG(c, LOG_LEVEL_INFO, "Set TCP SessionState Fail");
    PROBE_ERROR(c);
  }
  if (setTCPState(c, &key, sk) != 0) {
    LOG_MSG(c, LOG_LEVEL_WARN, "Set TCP State Fail");
    PROBE_ERROR(c);
  }
  PROBE_END(c);
}

/* The handshake completes in softirq on real links, under whatever task the
 * CPU was running: the session belongs to the process that called connect,
 * the first one its 4-tuple recorded. */
static __always_inline int finishConnectBody(const char *FN, struct sock *sk) {
  PROBE_START(c);
  if (!sk) {
    LOG_MSG(c, LOG_LEVEL_WARN, "sock is Null");
    PROBE_ERROR(c);
  }
  struct ProcessSessionKey key;
  if (setFourTupleKey(c, sk, &key) != 0) {
    LOG_MSG(c, LOG_LEVEL_WARN, "Set ProcessSessionKey Fail");
    PROBE_ERROR(c);
  }
  struct SessionInfo *si = bpf_map_lookup_elem(&sessionInfoMap, &key.fourTuple);
  if (!si || si->pid[0] == 0)
    PROBE_END(c);  // the connect was not recorded: no owner to credit
  si->state |= (__u16)(1u << TCP_ESTABLISHED_STATE);
  key.pid = si->pid[0];
  if (setTCPState(c, &key, sk) != 0) {
    LOG_MSG(c, LOG_LEVEL_WARN, "Set TCP State Fail");
    PROBE_ERROR(c);
  }
  PROBE_END(c);
}

static __always_inline int acceptReturnBody(const char *FN, struct sock *sk) {
  PROBE_START(c);
  if (!sk) {
    LOG_MSG(c, LOG_LEVEL_WARN, "struct sock is Null");
    PROBE_ERROR(c);
  }
  struct ProcessSessionKey key;
  if (setFourTupleKey(c, sk, &key) != 0) {
    LOG_MSG(c, LOG_LEVEL_WARN, "Set Session Key Fail");
    PROBE_ERROR(c);
  }
  // The session is inbound whether or not its port still fits the map.
  markServicePort(c, sk);
  if (setSessionInfo(c, &key, sk, TCP_ESTABLISHED_STATE) != 0) {
    LOG_MSG(c, LOG_LEVEL_WARN, "Set Seeion Info Fail");
    PROBE_ERROR(c);
  }
  struct tcpCounters zero = {};
  if (setSessionState(c, &key, MV_DIRECTION_IN, &zero) != 0) {
    LOG_MSG(c, LOG_LEVEL_INFO, "Set TCP SessionState Fail");
    PROBE_ERROR(c);
  }
  if (setTCPState(c, &key, sk) != 0) {
    LOG_MSG(c, LOG_LEVEL_WARN, "Set TCP State Fail");
    PROBE_ERROR(c);
  }
  PROBE_END(c);
}

/* A send or receive returned: refresh the session from the socket. */
static __always_inline int trafficReturnBody(const char *FN, struct sock *sk, int ret, const char *nullText,
                                           const char *retText) {
  PROBE_START(c);
  if (!sk) {
    LOG_MSG(c, LOG_LEVEL_WARN, nullText);
    PROBE_ERROR(c);
  }
  // The functions return int: errors are not traffic.
  if (ret < 0) {
    LOG_MSG(c, LOG_LEVEL_WARN, retText);
    PROBE_ERROR(c);
  }
  // A call returning on an ended session (data read after a reset) must not
  // open it again: its close record is already written.
  if (sockState(sk) == TCP_CLOSE_STATE)
    PROBE_END(c);
  struct ProcessSessionKey key;
  if (setFourTupleKey(c, sk, &key) != 0) {
    LOG_MSG(c, LOG_LEVEL_WARN, "Set ProcessSessionKey Fail");
    PROBE_ERROR(c);
  }
  if (setSessionInfo(c, &key, sk, TCP_ESTABLISHED_STATE) != 0) {
    LOG_MSG(c, LOG_LEVEL_WARN, "Set SessionInfo Fail");
    PROBE_ERROR(c);
  }
  struct tcpCounters cnt;
  readCounters(sk, key.fourTuple.ipv, &cnt);
  if (setSessionState(c, &key, MV_DIRECTION_UNKNOWN, &cnt) != 0) {
    LOG_MSG(c, LOG_LEVEL_INFO, "Set TCP SessionState Fail");
    PROBE_ERROR(c);
  }
  if (setTCPState(c, &key, sk) != 0) {
    LOG_MSG(c, LOG_LEVEL_INFO, "Set TCP State Fail");
    PROBE_ERROR(c);
  }
  PROBE_END(c);
}

/* A session ends when its socket reaches CLOSE (after the last data and FIN
 * were acknowledged, on a reset, or at abort) and at the latest when the
 * socket is destroyed; close() itself returns while data is still queued. */
static __always_inline int sessionEnd(const struct logcfg *c, const char *FN, struct sock *sk) {
  struct ProcessSessionKey key;
  if (setFourTupleKey(c, sk, &key) != 0) {
    LOG_MSG(c, LOG_LEVEL_WARN, "Set ProcessSessionKey Fail");
    return BPF_RET_ERROR;
  }
  return closeSessionFunc(c, &key, sk);
}

static __always_inline int setStateBody(const char *FN, struct sock *sk, int state) {
  PROBE_START(c);
  if (!sk) {
    LOG_MSG(c, LOG_LEVEL_WARN, "sock is Null");
    PROBE_ERROR(c);
  }
  if (state != TCP_ESTABLISHED_STATE && state != TCP_TIME_WAIT_STATE && state != TCP_CLOSE_STATE &&
      state != TCP_CLOSING_STATE) {
    LOG_ARG(c, LOG_LEVEL_DEBUG, "TCP State error", state);
    PROBE_ERROR(c);
  }
  // A connection accepted from a listener becomes established here, in
  // softirq, before any accept returns: its port is a service port even
  // when no accept return is seen (a caller already blocked in accept when
  // the probes attached, a listener the start-up scan could not see).
  if (state == TCP_ESTABLISHED_STATE) {
    if (sockState(sk) == TCP_SYN_RECV_STATE)
      markServicePort(c, sk);
    PROBE_END(c);
  }
  // CLOSING still has our FIN, and maybe data, to retransmit.
  if (state != TCP_TIME_WAIT_STATE && state != TCP_CLOSE_STATE)
    PROBE_END(c);
  if (sessionEnd(c, FN, sk) != 0)
    PROBE_ERROR(c);
  PROBE_END(c);
}

/* close() returned: the session ends here only when the socket is already
 * closed (an abort); otherwise its state change to CLOSE ends it later. */
static __always_inline int closeReturnBody(const char *FN, struct sock *sk) {
  PROBE_START(c);
  if (!sk) {
    LOG_MSG(c, LOG_LEVEL_WARN, "sendsock data is Null");
    PROBE_ERROR(c);
  }
  if (sockState(sk) != TCP_CLOSE_STATE)
    PROBE_END(c);
  if (sessionEnd(c, FN, sk) != 0)
    PROBE_ERROR(c);
  PROBE_END(c);
}

/* The socket is being destroyed, still whole: the last chance for a session
 * whose state change was missed. */
static __always_inline int destroySockBody(const char *FN, struct sock *sk) {
  PROBE_START(c);
  if (!sk) {
    LOG_MSG(c, LOG_LEVEL_WARN, "sock is Null");
    PROBE_ERROR(c);
  }
  if (sessionEnd(c, FN, sk) != 0)
    PROBE_ERROR(c);
  PROBE_END(c);
}

/* ---- kprobe and kretprobe entry points --------------------------------- */

STORE_SOCK_PROBE(tcp_connect, connectSock, "connectSockMap Update Fail")

SEC("kretprobe/tcp_connect")
int kretprobe__tcp_connect(struct pt_regs *ctx) {
  return connectReturnBody("kretprobe__tcp_connect", takeSock(&connectSock), (int)PT_REGS_RC(ctx));
}

SEC("kprobe/tcp_finish_connect")
int kprobe__tcp_finish_connect(struct pt_regs *ctx) {
  return finishConnectBody("kprobe__tcp_finish_connect", (struct sock *)PT_REGS_PARM1(ctx));
}

LOG_ONLY_PROBE("kprobe/inet_csk_accept", kprobe__inet_csk_accept)

SEC("kretprobe/inet_csk_accept")
int kretprobe__inet_csk_accept(struct pt_regs *ctx) {
  return acceptReturnBody("kretprobe__inet_csk_accept", (struct sock *)PT_REGS_RC(ctx));
}

STORE_SOCK_PROBE(tcp_sendmsg, sendSock, "sendSockMap Update Fail")

SEC("kretprobe/tcp_sendmsg")
int kretprobe__tcp_sendmsg(struct pt_regs *ctx) {
  return trafficReturnBody("kretprobe__tcp_sendmsg", takeSock(&sendSock), (int)PT_REGS_RC(ctx),
                         "sendsock data is Null", "send ret error");
}

STORE_SOCK_PROBE(tcp_recvmsg, recvSock, "recvSockMap Update Fail")

SEC("kretprobe/tcp_recvmsg")
int kretprobe__tcp_recvmsg(struct pt_regs *ctx) {
  return trafficReturnBody("kretprobe__tcp_recvmsg", takeSock(&recvSock), (int)PT_REGS_RC(ctx),
                         "recvsock data is Null", "recv ret error");
}

SEC("kprobe/tcp_set_state")
int kprobe__tcp_set_state(struct pt_regs *ctx) {
  return setStateBody("kprobe__tcp_set_state", (struct sock *)PT_REGS_PARM1(ctx), (int)PT_REGS_PARM2(ctx));
}

STORE_SOCK_PROBE(tcp_close, closeSock, "closeSockMap Update Fail")

SEC("kretprobe/tcp_close")
int kretprobe__tcp_close(struct pt_regs *ctx) { return closeReturnBody("kretprobe__tcp_close", takeSock(&closeSock)); }

SEC("kprobe/inet_csk_destroy_sock")
int kprobe__inet_csk_destroy_sock(struct pt_regs *ctx) {
  return destroySockBody("kprobe__inet_csk_destroy_sock", (struct sock *)PT_REGS_PARM1(ctx));
}

// The socket may be freed by the time the destroy returns; the entry probe
// did the work.
LOG_ONLY_PROBE("kretprobe/inet_csk_destroy_sock", kretprobe__inet_csk_destroy_sock)

/* ---- trampoline entry points: the bodies above, arguments from the traced
 * call itself (fexit sees them too, so no pairing map is needed) --------- */

FEXIT_ARGS(tcp_connect);
FEXIT_ARGS(inet_csk_accept);
FEXIT_ARGS(tcp_sendmsg);
FEXIT_ARGS(tcp_recvmsg);
FEXIT_ARGS(tcp_close);

/* Spares of the start, traffic and abort programs: the kernel skips a
 * trampoline program on a CPU where the same program is running already (a
 * task preempted inside it on a preemptible kernel); a skipped start, with
 * the session's every send and receive skipped too, loses the session.
 * Of a program and its spare, the one that runs first for a call notes the
 * call on its CPU as it starts and does the work; the other finds the note
 * and does nothing. A call the kernel skipped in one never finds its own
 * note: another task is inside that program on the CPU and noted its own
 * call there. Running a body twice is harmless (each writes what the
 * socket holds now), so a note overwritten meanwhile costs a second run. */
struct tcpRunNote {
  __u64 thread;
  __u64 sk;
};
#define MV_RUN_CONNECT 0
#define MV_RUN_ACCEPT 1
#define MV_RUN_SEND 2
#define MV_RUN_RECV 3
#define MV_RUN_CLOSE 4
MV_MAP(BPF_MAP_TYPE_PERCPU_ARRAY, tcpRunNoteMap, __u32, struct tcpRunNote, 5);

/* Whether the other program of the pair ran for this call (its note is
 * taken); otherwise notes the call for it. */
static __always_inline int pairRan(__u32 slot, struct sock *sk) {
  struct tcpRunNote *n = bpf_map_lookup_elem(&tcpRunNoteMap, &slot);
  if (!n)
    return 0;
  __u64 thread = currentThreadKey();
  if (n->thread == thread && n->sk == (__u64)sk) {
    n->thread = 0;
    return 1;
  }
  n->thread = thread;
  n->sk = (__u64)sk;
  return 0;
}

/* A fexit program and its spare over one body; SK is the socket the call
 * is about, CALL the body's call. */
#define FEXIT_PAIR_PROG(prog, fn, slot, SK, CALL)                                    \
  SEC("fexit/" #fn)                                                                 \
  int BPF_PROG(prog, struct sock *sk) {                                             \
    const char *name = #prog;                                                       \
    if (pairRan(slot, SK))                                                          \
      return 0;                                                                     \
    return CALL;                                                                    \
  }
#define FEXIT_PAIR(fn, slot, SK, CALL)                          \
  FEXIT_PAIR_PROG(fexit__##fn, fn, slot, SK, CALL)              \
  FEXIT_PAIR_PROG(fexit__##fn##_spare, fn, slot, SK, CALL)

FEXIT_PAIR(tcp_connect, MV_RUN_CONNECT, sk, connectReturnBody(name, sk, (int)FEXIT_RET(ctx, tcp_connect)))
FEXIT_PAIR(inet_csk_accept, MV_RUN_ACCEPT, (struct sock *)FEXIT_RET(ctx, inet_csk_accept),
           acceptReturnBody(name, (struct sock *)FEXIT_RET(ctx, inet_csk_accept)))
FEXIT_PAIR(tcp_sendmsg, MV_RUN_SEND, sk,
           trafficReturnBody(name, sk, (int)FEXIT_RET(ctx, tcp_sendmsg), "sendsock data is Null", "send ret error"))
FEXIT_PAIR(tcp_recvmsg, MV_RUN_RECV, sk,
           trafficReturnBody(name, sk, (int)FEXIT_RET(ctx, tcp_recvmsg), "recvsock data is Null", "recv ret error"))
FEXIT_PAIR(tcp_close, MV_RUN_CLOSE, sk, closeReturnBody(name, sk))

SEC("fentry/tcp_finish_connect")
int BPF_PROG(fentry__tcp_finish_connect, struct sock *sk) {
  return finishConnectBody("fentry__tcp_finish_connect", sk);
}

SEC("fentry/tcp_set_state")
int BPF_PROG(fentry__tcp_set_state, struct sock *sk, int state) {
  return setStateBody("fentry__tcp_set_state", sk, state);
}

SEC("fentry/inet_csk_destroy_sock")
int BPF_PROG(fentry__inet_csk_destroy_sock, struct sock *sk) {
  return destroySockBody("fentry__inet_csk_destroy_sock", sk);
}

/* Spares of the session's end: the kernel skips a trampoline program on a
 * CPU where the same program is running already (a task preempted inside it
 * on a preemptible kernel), and a skipped end would lose the session. Each
 * runs right after its first and works only while the session is still
 * open, that is when the first was skipped. */
static __always_inline int sessionStillOpen(struct sock *sk) {
  struct logcfg quiet = {};
  struct ProcessSessionKey key;
  if (!sk || setFourTupleKey(&quiet, sk, &key) != 0)
    return 0;
  __u64 *owner = bpf_map_lookup_elem(&sessionSockMap, &key.fourTuple);
  if (owner && *owner != (__u64)sk)
    return 0;
  return bpf_map_lookup_elem(&sessionInfoMap, &key.fourTuple) != 0;
}

SEC("fentry/tcp_set_state")
int BPF_PROG(fentry__tcp_set_state_spare, struct sock *sk, int state) {
  if (sk && state == TCP_ESTABLISHED_STATE && sockState(sk) == TCP_SYN_RECV_STATE) {
    struct logcfg quiet = {};
    markServicePort(&quiet, sk);
    return 0;
  }
  if ((state != TCP_TIME_WAIT_STATE && state != TCP_CLOSE_STATE) || !sessionStillOpen(sk))
    return 0;
  return setStateBody("fentry__tcp_set_state_spare", sk, state);
}

SEC("fentry/inet_csk_destroy_sock")
int BPF_PROG(fentry__inet_csk_destroy_sock_spare, struct sock *sk) {
  if (!sessionStillOpen(sk))
    return 0;
  return destroySockBody("fentry__inet_csk_destroy_sock_spare", sk);
}

char LICENSE[] SEC("license") __weak = "GPL";
