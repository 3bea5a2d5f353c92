/* Records shared by the kernel probes and the collector, byte for byte.
 * Plain C with fixed-width fields only: included by the BPF C sources and by
 * C++ (which pins every size and offset below). */
#ifndef MORVIA_BPF_RECORDS_H
#define MORVIA_BPF_RECORDS_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
typedef std::uint8_t mv_u8;
typedef std::int8_t mv_s8;
typedef std::uint16_t mv_u16;
typedef std::uint32_t mv_u32;
typedef std::int32_t mv_s32;
typedef std::uint64_t mv_u64;
#else
typedef __u8 mv_u8;
typedef __s8 mv_s8;
typedef __u16 mv_u16;
typedef __u32 mv_u32;
typedef __s32 mv_s32;
typedef __u64 mv_u64;
#endif

/* Address family markers; IPv4 is 0x8000, not the Ethernet type. */
#define MV_IPV4_MARKER 32768
#define MV_IPV6_MARKER 34525

#define MV_DIRECTION_UNKNOWN 0
#define MV_DIRECTION_IN 1
#define MV_DIRECTION_OUT 2

#define MV_PROTO_TCP 6
#define MV_PROTO_UDP 17

/* Keys of configMap. */
#define BPF_LOGTYPE 1
#define BPF_LOGLEVEL 2
/* Log types: only LOGMAP writes to the ring. */
#define LOGMAP 1
#define LOG_MAX_IDX 2048
#define LOG_LEVEL_ERROR 0
#define LOG_LEVEL_WARN 1
#define LOG_LEVEL_INFO 2
#define LOG_LEVEL_DEBUG 3

#define BPF_RET_OK 0
#define BPF_RET_ERROR (-1)

/* Map numbers in mapClearCheck. */
#define SESSION_INFO_MAP 1
#define SESSION_STATE_MAP 2
#define TCP_STATE_MAP 3
/* The maps of ended sessions, emptied by the collector every second. */
#define CLOSE_STATE_MAP 4
#define UDP_STATE_MAP 5

/* Indexes of lossCount: what the kernel could not record, and why. */
#define MV_LOSS_SESSION_INFO_FULL 0  /* a TCP session never held: sessionInfoMap full */
#define MV_LOSS_SESSION_STATE_FULL 1 /* a process's TCP session never held: sessionStateMap full */
#define MV_LOSS_TCP_STATE_FULL 2     /* a TCP session without its figures: tcpStateMap full */
#define MV_LOSS_CLOSE_STATE_FULL 3   /* an ended session's last figures: closeStateMap full */
#define MV_LOSS_CLOSE_WAITING 4      /* the same, a record of the same key still waiting */
#define MV_LOSS_UDP_STATE_FULL 5     /* a UDP datagram: the UDP map full */
#define MV_LOSS_RETURN 6             /* a return probe that never ran (its call's entry was still waiting) */
#define MV_LOSS_PAIRING_FULL 7       /* a call whose entry could not be remembered for its return */
#define MV_LOSS_CAUSES 8

#define MV_SESSION_PIDS 10
#define MV_COMM_LEN 16
#define MV_ARGS_LEN 512
#define MV_CONFIG_VALUE_LEN 32
#define MV_LOG_FUNC_LEN 32
#define MV_LOG_MESSAGE_LEN 128
#define MV_LOG_ARG_LEN 16

struct FourTupleKey {
  mv_u16 sport;
  mv_u16 dport;
  mv_u32 saddr;
  mv_u32 daddr;
  mv_u8 saddrv6[16];
  mv_u8 daddrv6[16];
  mv_s32 ipv;
};

struct ProcessSessionKey {
  struct FourTupleKey fourTuple;
  mv_u32 pid;
};

struct SessionStateValue {
  mv_u32 sendCount;
  mv_u32 recvCount;
  mv_u64 sendByte;
  mv_u64 recvByte;
  mv_u32 headerLen;
  mv_u16 ether;
  mv_u8 direction;
  mv_u8 protocol;
  mv_u32 natDaddr;
  mv_u8 natDaddrv6[16];
  mv_u32 pad;
};

struct TCPStateValue {
  mv_u32 retransCount;
  mv_u32 lostCount;
  mv_u32 latency;
  mv_u32 jitter;
  mv_u32 rto;
};

struct CloseStateValue {
  struct SessionStateValue sessionState;
  struct TCPStateValue tcpState;
  // Later sessions of the same key folded into this record: the key was
  // used again before the record was taken (0 for one session).
  mv_u32 folded;
};

struct SessionInfo {
  mv_u16 state;
  mv_u8 bindState;
  mv_u8 startSession;
  mv_u32 pid[MV_SESSION_PIDS];
};

struct natKey {
  mv_u32 sip;
  mv_u32 dip;
  mv_u8 sipv6[16];
  mv_u8 dipv6[16];
  mv_u16 sport;
  mv_u16 dport;
};

struct natValue {
  mv_u32 targetIp;
  mv_u8 targetIpv6[16];
};

struct bindCheckKey {
  mv_u16 port;
  mv_u16 protocol;
};

struct configValue {
  char str[MV_CONFIG_VALUE_LEN];
};

struct logMessage {
  mv_s32 level;
  char func[MV_LOG_FUNC_LEN];
  mv_u16 line;
  char message[MV_LOG_MESSAGE_LEN];
  char arg[MV_LOG_ARG_LEN];
  mv_s8 argLen;
  mv_u8 pad;
  mv_u64 pid;
};

/* What identifies a process that made a session, recorded when its first
 * session appears: the user side names the sessions of a process that is
 * gone by the time they are read. */
struct ProcessRecord {
  mv_u64 startTime; /* the thread group leader's start, ns since boot */
  char comm[MV_COMM_LEN];
  mv_u32 argsLen; /* bytes of args holding the argument list, NUL-separated */
  mv_u32 pad;
  char args[MV_ARGS_LEN];
  mv_u64 cgroupId; /* its cgroup v2 directory's inode: the pod and container once it is gone */
};

#ifdef __cplusplus
#define MV_LAYOUT(T, size) static_assert(sizeof(T) == (size), #T " size")
#define MV_AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f)
MV_LAYOUT(FourTupleKey, 48);
MV_AT(FourTupleKey, sport, 0);
MV_AT(FourTupleKey, dport, 2);
MV_AT(FourTupleKey, saddr, 4);
MV_AT(FourTupleKey, daddr, 8);
MV_AT(FourTupleKey, saddrv6, 12);
MV_AT(FourTupleKey, daddrv6, 28);
MV_AT(FourTupleKey, ipv, 44);
MV_LAYOUT(ProcessSessionKey, 52);
MV_AT(ProcessSessionKey, pid, 48);
MV_LAYOUT(SessionStateValue, 56);
MV_AT(SessionStateValue, recvCount, 4);
MV_AT(SessionStateValue, sendByte, 8);
MV_AT(SessionStateValue, recvByte, 16);
MV_AT(SessionStateValue, headerLen, 24);
MV_AT(SessionStateValue, ether, 28);
MV_AT(SessionStateValue, direction, 30);
MV_AT(SessionStateValue, protocol, 31);
MV_AT(SessionStateValue, natDaddr, 32);
MV_AT(SessionStateValue, natDaddrv6, 36);
MV_LAYOUT(TCPStateValue, 20);
MV_AT(TCPStateValue, lostCount, 4);
MV_AT(TCPStateValue, latency, 8);
MV_AT(TCPStateValue, jitter, 12);
MV_AT(TCPStateValue, rto, 16);
MV_LAYOUT(CloseStateValue, 80);
MV_AT(CloseStateValue, tcpState, 56);
MV_LAYOUT(SessionInfo, 44);
MV_AT(SessionInfo, bindState, 2);
MV_AT(SessionInfo, startSession, 3);
MV_AT(SessionInfo, pid, 4);
MV_LAYOUT(natKey, 44);
MV_AT(natKey, dip, 4);
MV_AT(natKey, sipv6, 8);
MV_AT(natKey, dipv6, 24);
MV_AT(natKey, sport, 40);
MV_AT(natKey, dport, 42);
MV_LAYOUT(natValue, 20);
MV_AT(natValue, targetIpv6, 4);
MV_LAYOUT(bindCheckKey, 4);
MV_AT(bindCheckKey, protocol, 2);
MV_LAYOUT(configValue, 32);
MV_LAYOUT(logMessage, 192);
MV_AT(logMessage, func, 4);
MV_AT(logMessage, line, 36);
MV_AT(logMessage, message, 38);
MV_AT(logMessage, arg, 166);
MV_AT(logMessage, argLen, 182);
MV_AT(logMessage, pid, 184);
MV_LAYOUT(ProcessRecord, 552);
MV_AT(ProcessRecord, comm, 8);
MV_AT(ProcessRecord, argsLen, 24);
MV_AT(ProcessRecord, args, 32);
MV_AT(ProcessRecord, cgroupId, 544);
#undef MV_LAYOUT
#undef MV_AT
#endif

#endif
