/*
 * Fixes the numbers that tell the reader of a frame which pack follows. WritePack sends the value
 * a pack returns from GetPackType, and ReadPack hands it to CreatePack to choose a class. Changing
 * a value therefore breaks exchange with peers that use the old one. A constant here does not make
 * a kind readable: without a case in CreatePack, ReadPack throws on its code.
 */
#pragma once

#include <cstdint>

namespace morvia::pack {

// 16-bit pack type codes that precede a pack on the wire.
inline constexpr int16_t PACK_PARAMETER = 256;
inline constexpr int16_t PACK_COUNTER_1 = 513;
inline constexpr int16_t PACK_PROFILE = 768;
inline constexpr int16_t PACK_BIZMON_HELP = 769;
inline constexpr int16_t PACK_PROFILE_STEP_SPLIT = 770;
inline constexpr int16_t PACK_ACTIVESTACK_1 = 1025;
inline constexpr int16_t PACK_TEXT = 1792;
inline constexpr int16_t PACK_HV_TEXT = 1793;
inline constexpr int16_t PACK_ERROR_SNAP_1 = 2049;
inline constexpr int16_t PACK_STAT_SERVICE = 2304;
inline constexpr int16_t PACK_STAT_SERVICE_1 = 2305;
inline constexpr int16_t PACK_STAT_GENERAL = 2320;
inline constexpr int16_t PACK_STAT_SQL = 2560;
inline constexpr int16_t PACK_STAT_HTTPC = 2816;
inline constexpr int16_t PACK_STAT_ERROR = 3072;
inline constexpr int16_t PACK_STAT_METHOD = 3584;
inline constexpr int16_t PACK_REALTIME_USER = 3840;
inline constexpr int16_t PACK_REALTIME_USER_1 = 3841;
inline constexpr int16_t PACK_STAT_TOP_SERVICE = 4096;
inline constexpr int16_t PACK_STAT_REMOTE_IP = 4352;
inline constexpr int16_t PACK_STAT_USER_AGENT = 4608;
inline constexpr int16_t PACK_STAT_USER_AGENT_1 = 4609;
inline constexpr int16_t PACK_EVENT = 5120;
inline constexpr int16_t PACK_HITMAP_1 = 5377;
inline constexpr int16_t PACK_EXTENSION = 5632;
// Comes right after PACK_EXTENSION in number but is handled apart from it: CreatePack builds a
// TagCountPack for 5633 and a RawPack for 5632 and 5634.
inline constexpr int16_t TAG_COUNT = 5633;
inline constexpr int16_t TAG_LOG = 5634;
inline constexpr int16_t PACK_COMPOSITE = 5888;
inline constexpr int16_t PACK_BSM_RECORD = 5889;
inline constexpr int16_t PACK_AP_NUT = 5890;
inline constexpr int16_t PACK_ADDIN_COUNT = 5891;
inline constexpr int16_t PACK_KUBE_MASTER_COUNT = 5892;
inline constexpr int16_t PACK_KUBE_MASTER_STAT = 5893;
inline constexpr int16_t PACK_KUBE_NODE = 5894;
inline constexpr int16_t PACK_WEB_CHECK_COUNT = 5895;
inline constexpr int16_t PACK_LOGSINK = 5898;
inline constexpr int16_t PACK_ZIP = 5899;
inline constexpr int16_t PACK_AGENT_MAPPING = 5900;
inline constexpr int16_t PACK_LOGSINK_ZIP = 5901;
inline constexpr int16_t PACK_SM_DISK_QUATA = 12289;
inline constexpr int16_t PACK_SM_NET_PERF = 12290;
inline constexpr int16_t PACK_SM_PROC_PERF = 12291;
inline constexpr int16_t PACK_SM_PORT_PERF = 12292;
inline constexpr int16_t PACK_SM_LOG_EVENT = 12293;
inline constexpr int16_t PACK_SM_DOWN_CHECK = 12294;
inline constexpr int16_t PACK_SM_PROC_GROUP = 12295;
inline constexpr int16_t PACK_SM_BASE = 12296;
// Equal to PACK_SM_BASE, so the two cannot be told apart on the wire, and one switch cannot list
// both as cases.
inline constexpr int16_t PACK_SM_BASE_1 = 12296;
inline constexpr int16_t PACK_SM_META = 12297;
// The numbers follow a hex layout: 12297 is 0x3009 and 12304 is 0x3010, so the jump between them
// is not a miscount.
inline constexpr int16_t PACK_SM_NUT = 12304;
inline constexpr int16_t PACK_SM_ATTR = 12305;
inline constexpr int16_t PACK_SM_PING = 12306;
// An alias for 5632. The PACK_EXTENSION case in a switch already covers it, and a second case
// label would not compile.
inline constexpr int16_t PACK_SM_EXTENSION = PACK_EXTENSION;
// The largest code here. The type is a signed 16-bit integer, so a new code must not exceed 32767.
inline constexpr int16_t PACK_SERVERINFO = 25856;

}  // namespace morvia::pack
