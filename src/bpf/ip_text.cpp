/*
 * Formats raw address bytes as text; IPv6 is split into eight 16-bit fields first, while
 * IPv4-mapped addresses share the IPv4 digit writer.
 */
#include "bpf/ip_text.h"

#include <cstring>

namespace morvia::bpf {
namespace {

std::string dotted(const uint8_t* b) {
  // Fits the longest text, 15 characters; no terminator is written, so the pointer pair sets the
  // length.
  char buf[16];
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    if (i) *p++ = '.';
    unsigned v = b[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    // Testing the whole value keeps inner zeros: 105 gives 1, 0, 5.
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  return std::string(buf, p);
}

}  // namespace

std::string IPv4Text(uint32_t addr) {
  uint8_t b[4];
  std::memcpy(b, &addr, 4);
  return dotted(b);
}

std::string IPv6Text(const uint8_t (&a)[16]) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, kMapped, 12) == 0) return dotted(a + 12);
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) best = -1;
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's ++i adds the last step: a run of 3 at field 2 resumes at 5.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool lead = true;
    for (int s = 12; s >= 0; s -= 4) {
      int d = (w[i] >> s) & 0xf;
      // The last digit is exempt, so a zero field still prints 0.
      if (lead && d == 0 && s > 0) continue;
      lead = false;
      out += kHex[d];
    }
  }
  return out;
}

}  // namespace morvia::bpf
