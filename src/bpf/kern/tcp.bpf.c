// TCP session probes: connect, accept, send, receive and the close paths.
#include "common.h"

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
                                          int state) {
  const char *FN = "setSessionInfo";
  const struct FourTupleKey *ft = &key->fourTuple;
  struct SessionInfo *si = bpf_map_lookup_elem(&sessionInfoMap, ft);
  if (!si) {
    struct SessionInfo zero = {};
    int r = bpf_map_update_elem(&sessionInfoMap, ft, &zero, BPF_NOEXIST);
    if (r != 0 && r != MV_EEXIST) {
      markMapFull(SESSION_INFO_MAP, r);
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
    return BPF_RET_ERROR;
  }
  return BPF_RET_OK;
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
      LOG_ARG(c, LOG_LEVEL_ERROR, "TCP STATE MAP Update Fail", -r);
      return BPF_RET_ERROR;
    }
    v = bpf_map_lookup_elem(&tcpStateMap, key);
    if (!v) {
      LOG_MSG(c, LOG_LEVEL_ERROR, "TCP MAP Value Null");
      return BPF_RET_ERROR;
    }
  }
  struct tcp_sock *tp = (struct tcp_sock *)sk;
  __u32 latency = BPF_CORE_READ(tp, srtt_us) >> 3;
  __u32 jitter = BPF_CORE_READ(tp, mdev_us) >> 2;
  __u32 rto = BPF_CORE_READ(tp, inet_conn.icsk_rto);
  if (latency == 0)
    LOG_ARG(c, LOG_LEVEL_WARN, "Latency Value Error", latency);
  else
    v->latency = latency;
  if (jitter == 2500000)
    LOG_ARG(c, LOG_LEVEL_ERROR, "Jitter Value Error", jitter);
  else
    v->jitter = jitter;
  if (rto > v->rto)
    v->rto = rto;
  __u32 lost = BPF_CORE_READ(tp, lost_out);
  __u32 retrans = BPF_CORE_READ(tp, retrans_out);
  if (lost > 0)
    __sync_fetch_and_add(&v->lostCount, lost);
  if (retrans > 0)
    __sync_fetch_and_add(&v->retransCount, retrans);
  return BPF_RET_OK;
}

static __always_inline void readCounters(struct sock *sk, int marker, struct tcpCounters *cnt) {
  struct tcp_sock *tp = (struct tcp_sock *)sk;
  cnt->sendCount = BPF_CORE_READ(tp, segs_out);
  cnt->recvCount = BPF_CORE_READ(tp, segs_in);
  cnt->sendByte = BPF_CORE_READ(tp, bytes_sent);
  cnt->recvByte = BPF_CORE_READ(tp, bytes_received);
  __u32 ipHdr = marker == MV_IPV4_MARKER ? 20 : marker == MV_IPV6_MARKER ? 40 : 0;
  cnt->headerLen = 14 + ipHdr + BPF_CORE_READ(tp, tcp_header_len) + BPF_CORE_READ(tp, inet_conn.icsk_ext_hdr_len);
}

/* Moves the last figures of every process of a closing 4-tuple into
 * closeStateMap and drops the open entries; later close paths find nothing. */
static __always_inline int closeSessionFunc(const struct logcfg *c, struct ProcessSessionKey *key) {
  const char *FN = "closeSessionFunc";
  struct SessionInfo *si = bpf_map_lookup_elem(&sessionInfoMap, &key->fourTuple);
  if (!si) {
    LOG_MSG(c, LOG_LEVEL_WARN, "Session info NULL");
    return BPF_RET_ERROR;
  }
  struct SessionInfo info;
  __builtin_memcpy(&info, si, sizeof(info));
  bpf_map_delete_elem(&sessionInfoMap, &key->fourTuple);

#pragma unroll
  for (int i = 0; i < MV_SESSION_PIDS; i++) {
    if (info.pid[i] == 0)
      break;
    key->pid = info.pid[i];
    struct CloseStateValue cv = {};
    int haveState = 0;
    struct SessionStateValue *sv = bpf_map_lookup_elem(&sessionStateMap, key);
    if (sv) {
      haveState = 1;
      if (sv->direction == MV_DIRECTION_OUT)
        attachNat(&cv.sessionState, &key->fourTuple);
      cv.sessionState.ether = sv->ether;
      cv.sessionState.direction = sv->direction;
      cv.sessionState.protocol = sv->protocol;
      cv.sessionState.sendCount = sv->sendCount;
      cv.sessionState.recvCount = sv->recvCount;
      cv.sessionState.sendByte = sv->sendByte;
      cv.sessionState.recvByte = sv->recvByte;
      cv.sessionState.headerLen = sv->headerLen;
      if (bpf_map_delete_elem(&sessionStateMap, key) != 0)
        LOG_MSG(c, LOG_LEVEL_WARN, "session State Map Delete Fail!");
    }
    struct TCPStateValue *tv = bpf_map_lookup_elem(&tcpStateMap, key);
    if (tv) {
      if (haveState) {
        cv.tcpState.retransCount += tv->retransCount;
        cv.tcpState.lostCount += tv->lostCount;
        if (tv->latency > cv.tcpState.latency)
          cv.tcpState.latency = tv->latency;
        cv.tcpState.jitter = tv->jitter;
        cv.tcpState.rto = tv->rto;
      }
      bpf_map_delete_elem(&tcpStateMap, key);
    }
    int r = bpf_map_update_elem(&closeStateMap, key, &cv, BPF_NOEXIST);
    // A record still waiting for the harvest keeps its figures.
    if (r != 0 && r != MV_EEXIST)
      LOG_ARG(c, LOG_LEVEL_WARN, "closeStateMap Update Fail", -r);
  }
  struct natKey nk;
  natKeyOf(&nk, &key->fourTuple);
  bpf_map_delete_elem(&dNatTable, &nk);
  return BPF_RET_OK;
}

/* ---- pairing of entry and return probes -------------------------------- */

static __always_inline void storeSock(const struct logcfg *c, const char *FN, void *map, struct sock *sk,
                                      const char *failText) {
  __u64 pid = currentPidKey();
  __u64 addr = (__u64)sk;
  if (bpf_map_update_elem(map, &pid, &addr, BPF_ANY) != 0)
    mvLog(c, FN, __LINE__, failText, LOG_LEVEL_WARN, 0, 0);
}

/* Takes and forgets the socket stored by the entry probe; 0 when none. */
static __always_inline struct sock *takeSock(void *map) {
  __u64 pid = currentPidKey();
  __u64 *addr = bpf_map_lookup_elem(map, &pid);
  if (!addr)
    return 0;
  struct sock *sk = (struct sock *)*addr;
  bpf_map_delete_elem(map, &pid);
  return sk;
}

/* ---- connect ----------------------------------------------------------- */

SEC("kprobe/tcp_connect")
int kprobe__tcp_connect(struct pt_regs *ctx) {
  const char *FN = "kprobe__tcp_connect";
  PROBE_START(c);
  storeSock(c, FN, &connectSock, (struct sock *)PT_REGS_PARM1(ctx), "connectSockMap Update Fail");
  PROBE_END(c);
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
  if (setSessionInfo(c, &key, TCP_SYN_SENT_STATE) != 0) {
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

SEC("kretprobe/tcp_connect")
int kretprobe__tcp_connect(struct pt_regs *ctx) {
  return connectReturnBody("kretprobe__tcp_connect", takeSock(&connectSock), (int)PT_REGS_RC(ctx));
}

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
  if (setSessionInfo(c, &key, TCP_ESTABLISHED_STATE) != 0) {
    LOG_MSG(c, LOG_LEVEL_WARN, "Set SessionInfo Fail");
    PROBE_ERROR(c);
  }
  if (setTCPState(c, &key, sk) != 0) {
    LOG_MSG(c, LOG_LEVEL_WARN, "Set TCP State Fail");
    PROBE_ERROR(c);
  }
  PROBE_END(c);
}

SEC("kprobe/tcp_finish_connect")
int kprobe__tcp_finish_connect(struct pt_regs *ctx) {
  return finishConnectBody("kprobe__tcp_finish_connect", (struct sock *)PT_REGS_PARM1(ctx));
}

/* ---- accept ------------------------------------------------------------ */

LOG_ONLY_PROBE("kprobe/inet_csk_accept", kprobe__inet_csk_accept)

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
  struct bindCheckKey bk = {.port = key.fourTuple.sport, .protocol = MV_PROTO_TCP};
  __u16 stream = 1;
  int r = bpf_map_update_elem(&bindCheckMap, &bk, &stream, BPF_NOEXIST);
  if (r != 0 && r != MV_EEXIST) {
    LOG_ARG(c, LOG_LEVEL_WARN, "bindCheckMap Update Fail", -r);
    PROBE_ERROR(c);
  }
  if (setSessionInfo(c, &key, TCP_ESTABLISHED_STATE) != 0) {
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

SEC("kretprobe/inet_csk_accept")
int kretprobe__inet_csk_accept(struct pt_regs *ctx) {
  return acceptReturnBody("kretprobe__inet_csk_accept", (struct sock *)PT_REGS_RC(ctx));
}

/* ---- send and receive -------------------------------------------------- */

/* A send or receive returned: refresh the session from the socket. */
static __always_inline int trafficReturnBody(const char *FN, struct sock *sk, int ret, const char *nullText,
                                             const char *retText) {
  PROBE_START(c);
  if (!sk) {
    LOG_MSG(c, LOG_LEVEL_WARN, nullText);
    PROBE_ERROR(c);
  }
  if (ret < 0) {
    LOG_MSG(c, LOG_LEVEL_WARN, retText);
    PROBE_ERROR(c);
  }
  struct ProcessSessionKey key;
  if (setFourTupleKey(c, sk, &key) != 0) {
    LOG_MSG(c, LOG_LEVEL_WARN, "Set ProcessSessionKey Fail");
    PROBE_ERROR(c);
  }
  if (setSessionInfo(c, &key, TCP_ESTABLISHED_STATE) != 0) {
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

SEC("kprobe/tcp_sendmsg")
int kprobe__tcp_sendmsg(struct pt_regs *ctx) {
  const char *FN = "kprobe__tcp_sendmsg";
  PROBE_START(c);
  storeSock(c, FN, &sendSock, (struct sock *)PT_REGS_PARM1(ctx), "sendSockMap Update Fail");
  PROBE_END(c);
}

SEC("kretprobe/tcp_sendmsg")
int kretprobe__tcp_sendmsg(struct pt_regs *ctx) {
  return trafficReturnBody("kretprobe__tcp_sendmsg", takeSock(&sendSock), (int)PT_REGS_RC(ctx),
                           "sendsock data is Null", "send ret error");
}

SEC("kprobe/tcp_recvmsg")
int kprobe__tcp_recvmsg(struct pt_regs *ctx) {
  const char *FN = "kprobe__tcp_recvmsg";
  PROBE_START(c);
  storeSock(c, FN, &recvSock, (struct sock *)PT_REGS_PARM1(ctx), "recvSockMap Update Fail");
  PROBE_END(c);
}

SEC("kretprobe/tcp_recvmsg")
int kretprobe__tcp_recvmsg(struct pt_regs *ctx) {
  return trafficReturnBody("kretprobe__tcp_recvmsg", takeSock(&recvSock), (int)PT_REGS_RC(ctx),
                           "recvsock data is Null", "recv ret error");
}

/* ---- close paths ------------------------------------------------------- */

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
  struct ProcessSessionKey key;
  if (setFourTupleKey(c, sk, &key) != 0) {
    LOG_MSG(c, LOG_LEVEL_WARN, "Set ProcessSessionKey Fail");
    PROBE_ERROR(c);
  }
  if (state != TCP_ESTABLISHED_STATE && closeSessionFunc(c, &key) != 0)
    PROBE_ERROR(c);
  PROBE_END(c);
}

SEC("kprobe/tcp_set_state")
int kprobe__tcp_set_state(struct pt_regs *ctx) {
  return setStateBody("kprobe__tcp_set_state", (struct sock *)PT_REGS_PARM1(ctx), (int)PT_REGS_PARM2(ctx));
}

static __always_inline int closeReturnBody(const char *FN, struct sock *sk) {
  PROBE_START(c);
  if (!sk) {
    LOG_MSG(c, LOG_LEVEL_WARN, "sendsock data is Null");
    PROBE_ERROR(c);
  }
  struct ProcessSessionKey key;
  if (setFourTupleKey(c, sk, &key) != 0) {
    LOG_MSG(c, LOG_LEVEL_WARN, "Set ProcessSessionKey Fail");
    PROBE_ERROR(c);
  }
  if (closeSessionFunc(c, &key) != 0)
    PROBE_ERROR(c);
  PROBE_END(c);
}

SEC("kprobe/tcp_close")
int kprobe__tcp_close(struct pt_regs *ctx) {
  const char *FN = "kprobe__tcp_close";
  PROBE_START(c);
  storeSock(c, FN, &closeSock, (struct sock *)PT_REGS_PARM1(ctx), "closeSockMap Update Fail");
  PROBE_END(c);
}

SEC("kretprobe/tcp_close")
int kretprobe__tcp_close(struct pt_regs *ctx) { return closeReturnBody("kretprobe__tcp_close", takeSock(&closeSock)); }

SEC("kprobe/inet_csk_destroy_sock")
int kprobe__inet_csk_destroy_sock(struct pt_regs *ctx) {
  const char *FN = "kprobe__inet_csk_destroy_sock";
  PROBE_START(c);
  storeSock(c, FN, &destroySock, (struct sock *)PT_REGS_PARM1(ctx), "closeSockMap Update Fail");
  PROBE_END(c);
}

SEC("kretprobe/inet_csk_destroy_sock")
int kretprobe__inet_csk_destroy_sock(struct pt_regs *ctx) {
  return closeReturnBody("kretprobe__inet_csk_destroy_sock", takeSock(&destroySock));
}

/* ---- trampoline entry points: the bodies above, arguments from the traced
 * call itself (fexit sees them too, so no pairing map is needed) --------- */

FEXIT_ARGS(tcp_connect);
FEXIT_ARGS(inet_csk_accept);
FEXIT_ARGS(tcp_sendmsg);
FEXIT_ARGS(tcp_recvmsg);
FEXIT_ARGS(tcp_close);
FEXIT_ARGS(inet_csk_destroy_sock);

SEC("fexit/tcp_connect")
int BPF_PROG(fexit__tcp_connect, struct sock *sk) {
  return connectReturnBody("fexit__tcp_connect", sk, (int)FEXIT_RET(ctx, tcp_connect));
}

SEC("fentry/tcp_finish_connect")
int BPF_PROG(fentry__tcp_finish_connect, struct sock *sk) {
  return finishConnectBody("fentry__tcp_finish_connect", sk);
}

SEC("fexit/inet_csk_accept")
int BPF_PROG(fexit__inet_csk_accept) {
  return acceptReturnBody("fexit__inet_csk_accept", (struct sock *)FEXIT_RET(ctx, inet_csk_accept));
}

SEC("fexit/tcp_sendmsg")
int BPF_PROG(fexit__tcp_sendmsg, struct sock *sk) {
  return trafficReturnBody("fexit__tcp_sendmsg", sk, (int)FEXIT_RET(ctx, tcp_sendmsg), "sendsock data is Null",
                           "send ret error");
}

SEC("fexit/tcp_recvmsg")
int BPF_PROG(fexit__tcp_recvmsg, struct sock *sk) {
  return trafficReturnBody("fexit__tcp_recvmsg", sk, (int)FEXIT_RET(ctx, tcp_recvmsg), "recvsock data is Null",
                           "recv ret error");
}

SEC("fentry/tcp_set_state")
int BPF_PROG(fentry__tcp_set_state, struct sock *sk, int state) {
  return setStateBody("fentry__tcp_set_state", sk, state);
}

SEC("fexit/tcp_close")
int BPF_PROG(fexit__tcp_close, struct sock *sk) { return closeReturnBody("fexit__tcp_close", sk); }

SEC("fexit/inet_csk_destroy_sock")
int BPF_PROG(fexit__inet_csk_destroy_sock, struct sock *sk) {
  return closeReturnBody("fexit__inet_csk_destroy_sock", sk);
}

char LICENSE[] SEC("license") __weak = "GPL";
