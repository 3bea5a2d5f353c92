#pragma once

#include <cstdint>

namespace morvia::value {

// One-byte type codes that precede a value's body on the wire.
inline constexpr uint8_t VALUE_NULL = 0;
inline constexpr uint8_t VALUE_BOOLEAN = 10;
inline constexpr uint8_t VALUE_DECIMAL = 20;
inline constexpr uint8_t VALUE_DECIMAL_INT = 21;
inline constexpr uint8_t VALUE_DECIMAL_LONG = 22;
inline constexpr uint8_t VALUE_FLOAT = 30;
inline constexpr uint8_t VALUE_DOUBLE = 40;
inline constexpr uint8_t VALUE_DOUBLE_SUMMARY = 45;
inline constexpr uint8_t VALUE_LONG_SUMMARY = 46;
// Declared by the protocol, but no class answers to it.
inline constexpr uint8_t FLOAT_SUMMARY = 47;
inline constexpr uint8_t VALUE_TEXT = 50;
inline constexpr uint8_t VALUE_TEXT_HASH = 51;
inline constexpr uint8_t VALUE_BLOB = 60;
inline constexpr uint8_t VALUE_IP4ADDR = 61;
inline constexpr uint8_t VALUE_LIST = 70;
inline constexpr uint8_t ARRAY_INT = 71;
inline constexpr uint8_t ARRAY_FLOAT = 72;
inline constexpr uint8_t ARRAY_TEXT = 73;
inline constexpr uint8_t ARRAY_LONG = 74;
inline constexpr uint8_t VALUE_MAP = 80;
inline constexpr uint8_t INT_VALUE_MAP = 81;

}  // namespace morvia::value
