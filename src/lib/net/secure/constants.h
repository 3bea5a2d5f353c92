// Protocol constants of the collector session.
#pragma once

#include <cstdint>
#include <string_view>

namespace morvia::secure {

// Frame codes: the protection asked for by a pack frame, or a control frame.
inline constexpr uint8_t NET_SECURE_HIDE = 1;
inline constexpr uint8_t NET_SECURE_CYPHER = 2;
inline constexpr uint8_t NET_ONE_WAY_NO_CYPHER = 4;
inline constexpr uint8_t NET_RESERVED2 = 8;
inline constexpr uint8_t NET_RESERVED3 = 16;
inline constexpr uint8_t NET_RESERVED4 = 32;
inline constexpr uint8_t NET_RESERVED5 = 64;
inline constexpr uint8_t NET_RESERVED6 = 128;
inline constexpr uint8_t NET_KEY_EXTENSION = 253;
inline constexpr uint8_t NET_TIME_SYNC = 254;
inline constexpr uint8_t NET_KEY_RESET = 255;

// Largest payload accepted from a collector.
inline constexpr int32_t READ_MAX = 8388608;
// Largest key exchange reply accepted.
inline constexpr int32_t KEY_RESET_REPLY_MAX = 1024;

// Frame source codes of the peers a collector knows; this agent is NET_SRC_AGENT.
inline constexpr uint8_t NET_SRC_AGENT = 1;
inline constexpr uint8_t NET_SRC_AGENT_JAVA_EMBED = 2;
inline constexpr uint8_t NET_SRC_AGENT_VERSION = 3;
inline constexpr uint8_t NET_SRC_AGENT_NODE = 4;
inline constexpr uint8_t NET_SRC_AGENT_DOTNET = 5;
inline constexpr uint8_t NET_SRC_SERVER = 10;
inline constexpr uint8_t NET_SRC_ONEWAY = 37;

// Request kinds of control param packs; this agent neither sends nor serves them.
inline constexpr int32_t KEEPALIVE = 1;
inline constexpr int32_t CW_METRICS = 409;

// The greeting that opens every key exchange message; the collector checks it.
inline constexpr std::string_view KEY_RESET_GREETING = "MVNPM";

// Bytes of the frame header: source, code, project code, object id, transfer
// key, payload length.
inline constexpr size_t FRAME_HEADER_SIZE = 22;

// Transfer-key slot of a key exchange request for a cipher level other than 128.
constexpr int32_t KeyExtensionSlot(int level) { return level == 0 ? 0 : ((level / 8) << 16) + 0x01000000; }

}  // namespace morvia::secure
