// Base-32 number texts: the digits of access keys and object-name parameters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvia::hexa32 {

// 0..9 as the digit, larger numbers as "x" + base 32, negatives as "z" + base 32
// of the magnitude; the 64-bit minimum is "z8000000000000".
std::string ToString32(int64_t n);

// The inverse of ToString32. A text without the "x"/"z" prefix is read as a
// signed decimal number; anything that is not a number, or does not fit in
// 63 bits, is 0.
int64_t ToLong32(std::string_view text);

}  // namespace morvia::hexa32
