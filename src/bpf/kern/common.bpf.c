// Bind, listen and destination NAT probes, and the probes kept loaded but
// never attached.
#include "common.h"

#define SOCK_STREAM_TYPE 1
#define SOCK_DGRAM_TYPE 2
#define NF_NAT_MANIP_DST 1
#define TRACE_PORT 6600

/* nf_conntrack_tuple lives in a module on most distributions, where the
 * vmlinux BTF cannot relocate it; its layout has not changed in years. */
#define NF_TUPLE_DST_U3_OFF 20

/* ---- probe bodies: typed arguments, shared by every attachment flavour -- */

static __always_inline int bindBody(const char *FN, struct socket *sock, void *addr, int v6) {
  PROBE_START(c);
  if (!sock || !addr) {
    LOG_MSG(c, LOG_LEVEL_WARN, "sock or addr null");
    PROBE_ERROR(c);
  }
  __u16 type = (__u16)BPF_CORE_READ(sock, type);
  if ((type & (SOCK_STREAM_TYPE | SOCK_DGRAM_TYPE)) == 0) {
    LOG_ARG(c, LOG_LEVEL_INFO, "socket type error", type);
    PROBE_ERROR(c);
  }
  __u16 port;
  if (v6)
    port = bpf_ntohs(BPF_CORE_READ((struct sockaddr_in6 *)addr, sin6_port));
  else
    port = bpf_ntohs(BPF_CORE_READ((struct sockaddr_in *)addr, sin_port));
  if (port == 0) {
    LOG_MSG(c, LOG_LEVEL_WARN, "bind port zero");
    PROBE_ERROR(c);
  }
  struct bindCheckKey key = {.port = port};
  if (type == SOCK_STREAM_TYPE)
    key.protocol = MV_PROTO_TCP;
  else if (type == SOCK_DGRAM_TYPE)
    key.protocol = MV_PROTO_UDP;
  else
    PROBE_END(c);
  if (port == TRACE_PORT) {
    if (key.protocol == MV_PROTO_TCP)
      bpf_printk("tcp update: %d %d", port, key.protocol);
    else
      bpf_printk("udp update: %d %d", port, key.protocol);
  }
  int r = bpf_map_update_elem(&bindCheckMap, &key, &type, BPF_NOEXIST);
  if (r != 0 && r != MV_EEXIST)
    LOG_ARG(c, LOG_LEVEL_WARN, "bindCheckMap Update Fail", -r);
  // The return decides: a failed bind takes its mark back, a successful
  // one makes the socket a holder of the port.
  struct pendingBind pb = {.sk = (__u64)BPF_CORE_READ(sock, sk), .key = key, .marked = r == 0};
  __u64 tid = currentThreadKey();
  bpf_map_update_elem(&bindSock, &tid, &pb, BPF_ANY);
  PROBE_END(c);
}

static __always_inline int bindReturnBody(const char *FN, int ret) {
  PROBE_START(c);
  __u64 tid = currentThreadKey();
  struct pendingBind *p = bpf_map_lookup_elem(&bindSock, &tid);
  if (!p)
    PROBE_END(c);
  struct pendingBind pb = *p;
  bpf_map_delete_elem(&bindSock, &tid);
  if (ret != 0) {
    if (pb.marked && portHolders(&pb.key) == 0)
      bpf_map_delete_elem(&bindCheckMap, &pb.key);
    PROBE_END(c);
  }
  if (bpf_map_update_elem(&boundSockMap, &pb.sk, &pb.key, BPF_NOEXIST) != 0)
    PROBE_END(c);
  __u32 one = 1;
  if (bpf_map_update_elem(&bindHolderMap, &pb.key, &one, BPF_NOEXIST) != 0) {
    __u32 *n = bpf_map_lookup_elem(&bindHolderMap, &pb.key);
    if (n)
      __sync_fetch_and_add(n, 1);
  }
  PROBE_END(c);
}

/* The socket is closed by its last user (every inet family passes here). */
static __always_inline int releaseBody(const char *FN, struct socket *sock) {
  PROBE_START(c);
  struct sock *sk = sock ? BPF_CORE_READ(sock, sk) : 0;
  if (sk)
    releaseBoundPort(sk);
  PROBE_END(c);
}

static __always_inline int listenStartBody(const char *FN, struct sock *sk) {
  PROBE_START(c);
  if (!sk) {
    LOG_MSG(c, LOG_LEVEL_WARN, "sock is Null");
    PROBE_ERROR(c);
  }
  struct bindCheckKey key = {.port = BPF_CORE_READ(sk, __sk_common.skc_num), .protocol = MV_PROTO_TCP};
  __u16 stream = SOCK_STREAM_TYPE;
  int r = bpf_map_update_elem(&bindCheckMap, &key, &stream, BPF_NOEXIST);
  if (r != 0 && r != MV_EEXIST)
    LOG_ARG(c, LOG_LEVEL_WARN, "bindCheckMap Update Fail", -r);
  PROBE_END(c);
}

static __always_inline int listenStopBody(const char *FN, struct sock *sk) {
  PROBE_START(c);
  if (!sk) {
    LOG_MSG(c, LOG_LEVEL_WARN, "sock is Null");
    PROBE_ERROR(c);
  }
  // A listener without an explicit bind has already given its port back
  // (skc_num is 0 by now); the inet socket still names it.
  __u16 port = BPF_CORE_READ(sk, __sk_common.skc_num);
  if (port == 0)
    port = bpf_ntohs(BPF_CORE_READ((struct inet_sock *)sk, inet_sport));
  struct bindCheckKey key = {.port = port, .protocol = MV_PROTO_TCP};
  // Another listener (SO_REUSEPORT, another network namespace) may still
  // hold the port; explicitly bound ones give it back at their release.
  if (portHolders(&key) == 0)
    bpf_map_delete_elem(&bindCheckMap, &key);
  PROBE_END(c);
}

/* nf_conntrack_tuple: dst.dir, the direction of the packet the target
 * tuple was made for (0: the connection's original direction). */
#define NF_TUPLE_DST_DIR_OFF 39
#define IP_CT_DIR_ORIGINAL 0

/* Ports of a TCP or UDP header; both keep them in the first four bytes. */
static __always_inline int readPorts(unsigned char *l4, __u8 proto, __u16 *sport, __u16 *dport) {
  if (proto != MV_PROTO_TCP && proto != MV_PROTO_UDP)
    return 0;
  __be16 p[2] = {};
  bpf_probe_read_kernel(p, sizeof(p), l4);
  *sport = bpf_ntohs(p[0]);
  *dport = bpf_ntohs(p[1]);
  return 1;
}

/* Only destination rewrites of a connection's original direction are the
 * NAT a session addressed through: reply packets of source NAT (masquerade)
 * get their destination rewritten too, and the headers quoted inside an
 * ICMP error (iphdroff beyond 0) belong to the other direction. */
static __always_inline int isOriginalDnat(void *target, unsigned int iphdroff, int manip) {
  if (manip != NF_NAT_MANIP_DST || iphdroff != 0)
    return 0;
  __u8 dir = 1;
  bpf_probe_read_kernel(&dir, 1, target + NF_TUPLE_DST_DIR_OFF);
  return dir == IP_CT_DIR_ORIGINAL;
}

static __always_inline int nat4Body(const char *FN, struct sk_buff *skb, unsigned int iphdroff, void *target,
                                    int manip) {
  PROBE_START(c);
  if (!isOriginalDnat(target, iphdroff, manip))
    PROBE_END(c);
  unsigned char *iph = BPF_CORE_READ(skb, data);
  __u8 ip[20] = {};
  bpf_probe_read_kernel(ip, sizeof(ip), iph);
  __u32 target_ip = 0;
  bpf_probe_read_kernel(&target_ip, 4, target + NF_TUPLE_DST_U3_OFF);
  __u32 saddr, daddr;
  __builtin_memcpy(&saddr, &ip[12], 4);
  __builtin_memcpy(&daddr, &ip[16], 4);
  if (daddr == target_ip)
    PROBE_END(c);
  struct natKey key;
  __builtin_memset(&key, 0, sizeof(key));
  key.sip = saddr;
  key.dip = daddr;
  // Sessions are TCP or UDP; other protocols have no ports to match.
  if (!readPorts(iph + (ip[0] & 0xf) * 4, ip[9], &key.sport, &key.dport))
    PROBE_END(c);
  struct natValue val;
  __builtin_memset(&val, 0, sizeof(val));
  val.targetIp = target_ip;
  if ((int)bpf_map_update_elem(&dNatTable, &key, &val, BPF_ANY) == MV_E2BIG)
    LOG_MSG(c, LOG_LEVEL_WARN, "IPv4DNatTable Full");
  PROBE_END(c);
}

static __always_inline int nat6Body(const char *FN, struct sk_buff *skb, unsigned int iphdroff, void *target,
                                    int manip) {
  PROBE_START(c);
  if (!isOriginalDnat(target, iphdroff, manip))
    PROBE_END(c);
  unsigned char *iph = BPF_CORE_READ(skb, data);
  __u8 ip6[40] = {};
  bpf_probe_read_kernel(ip6, sizeof(ip6), iph);
  __u32 tgt[4] = {};
  bpf_probe_read_kernel(tgt, 16, target + NF_TUPLE_DST_U3_OFF);
  __u32 dst[4];
  __builtin_memcpy(dst, &ip6[24], 16);
  if (dst[0] == tgt[0] && dst[1] == tgt[1] && dst[2] == tgt[2] && dst[3] == tgt[3])
    PROBE_END(c);
  struct natKey key;
  __builtin_memset(&key, 0, sizeof(key));
  __builtin_memcpy(key.sipv6, &ip6[8], 16);
  __builtin_memcpy(key.dipv6, &ip6[24], 16);
  // Transport right after the fixed header; extension headers are not read.
  if (!readPorts(iph + 40, ip6[6], &key.sport, &key.dport))
    PROBE_END(c);
  struct natValue val;
  __builtin_memset(&val, 0, sizeof(val));
  __builtin_memcpy(val.targetIpv6, tgt, 16);
  if ((int)bpf_map_update_elem(&dNatTable, &key, &val, BPF_ANY) == MV_E2BIG)
    LOG_MSG(c, LOG_LEVEL_WARN, "IPv6DNatTable Full");
  PROBE_END(c);
}

/* ---- kprobe entry points ------------------------------------------------ */

SEC("kprobe/inet_bind")
int kprobe__inet_bind(struct pt_regs *ctx) {
  return bindBody("kprobe__inet_bind", (struct socket *)PT_REGS_PARM1(ctx), (void *)PT_REGS_PARM2(ctx), 0);
}

SEC("kprobe/inet6_bind")
int kprobe__inet6_bind(struct pt_regs *ctx) {
  return bindBody("kprobe__inet6_bind", (struct socket *)PT_REGS_PARM1(ctx), (void *)PT_REGS_PARM2(ctx), 1);
}

SEC("kretprobe/inet_bind")
int kretprobe__inet_bind(struct pt_regs *ctx) { return bindReturnBody("kretprobe__inet_bind", (int)PT_REGS_RC(ctx)); }

SEC("kretprobe/inet6_bind")
int kretprobe__inet6_bind(struct pt_regs *ctx) {
  return bindReturnBody("kretprobe__inet6_bind", (int)PT_REGS_RC(ctx));
}

SEC("kprobe/inet_csk_listen_start")
int kprobe__inet_csk_listen_start(struct pt_regs *ctx) {
  return listenStartBody("kprobe__inet_csk_listen_start", (struct sock *)PT_REGS_PARM1(ctx));
}

SEC("kprobe/inet_csk_listen_stop")
int kprobe__inet_csk_listen_stop(struct pt_regs *ctx) {
  return listenStopBody("kprobe__inet_csk_listen_stop", (struct sock *)PT_REGS_PARM1(ctx));
}

SEC("kprobe/nf_nat_ipv4_manip_pkt")
int kprobe__nf_nat_ipv4_manip_pkt(struct pt_regs *ctx) {
  return nat4Body("kprobe__nf_nat_ipv4_manip_pkt", (struct sk_buff *)PT_REGS_PARM1(ctx),
                  (unsigned int)PT_REGS_PARM2(ctx), (void *)PT_REGS_PARM3(ctx), (int)PT_REGS_PARM4(ctx));
}

SEC("kprobe/nf_nat_ipv6_manip_pkt")
int kprobe__nf_nat_ipv6_manip_pkt(struct pt_regs *ctx) {
  return nat6Body("kprobe__nf_nat_ipv6_manip_pkt", (struct sk_buff *)PT_REGS_PARM1(ctx),
                  (unsigned int)PT_REGS_PARM2(ctx), (void *)PT_REGS_PARM3(ctx), (int)PT_REGS_PARM4(ctx));
}

SEC("kprobe/inet_release")
int kprobe__inet_release(struct pt_regs *ctx) {
  return releaseBody("kprobe__inet_release", (struct socket *)PT_REGS_PARM1(ctx));
}

LOG_ONLY_PROBE("kprobe/inet6_release", kprobe__inet6_release)

SEC("kprobe/nf_hook")
int kprobe__nf_hook(struct pt_regs *ctx) { return 0; }

SEC("kprobe/nf_nat_ipv4_in")
int kprobe__nf_nat_ipv4_in(struct pt_regs *ctx) { return 0; }

SEC("kprobe/nf_nat_ipv4_out")
int kprobe__nf_nat_ipv4_out(struct pt_regs *ctx) { return 0; }

SEC("kprobe/nf_nat_ipv4_local_in")
int kprobe__nf_nat_ipv4_local_in(struct pt_regs *ctx) { return 0; }

/* ---- trampoline entry points over the same bodies ----------------------- */

SEC("fentry/inet_bind")
int BPF_PROG(fentry__inet_bind, struct socket *sock, void *addr) {
  return bindBody("fentry__inet_bind", sock, addr, 0);
}

SEC("fentry/inet6_bind")
int BPF_PROG(fentry__inet6_bind, struct socket *sock, void *addr) {
  return bindBody("fentry__inet6_bind", sock, addr, 1);
}

FEXIT_ARGS(inet_bind);
FEXIT_ARGS(inet6_bind);

SEC("fexit/inet_bind")
int BPF_PROG(fexit__inet_bind) { return bindReturnBody("fexit__inet_bind", (int)FEXIT_RET(ctx, inet_bind)); }

SEC("fexit/inet6_bind")
int BPF_PROG(fexit__inet6_bind) { return bindReturnBody("fexit__inet6_bind", (int)FEXIT_RET(ctx, inet6_bind)); }

SEC("fentry/inet_release")
int BPF_PROG(fentry__inet_release, struct socket *sock) { return releaseBody("fentry__inet_release", sock); }

SEC("fentry/inet_csk_listen_stop")
int BPF_PROG(fentry__inet_csk_listen_stop, struct sock *sk) {
  return listenStopBody("fentry__inet_csk_listen_stop", sk);
}

/* The tuple's type lives in the module, so it is taken untyped. */
SEC("fentry/nf_nat_ipv4_manip_pkt")
int BPF_PROG(fentry__nf_nat_ipv4_manip_pkt, struct sk_buff *skb, unsigned int iphdroff, void *target, int manip) {
  return nat4Body("fentry__nf_nat_ipv4_manip_pkt", skb, iphdroff, target, manip);
}

SEC("fentry/nf_nat_ipv6_manip_pkt")
int BPF_PROG(fentry__nf_nat_ipv6_manip_pkt, struct sk_buff *skb, unsigned int iphdroff, void *target, int manip) {
  return nat6Body("fentry__nf_nat_ipv6_manip_pkt", skb, iphdroff, target, manip);
}

char LICENSE[] SEC("license") __weak = "GPL";
