/*
 * Checks how zone files are read and turned into helpers whose days start at local midnight.
 * Header and Block assemble TZif data in memory, the fixture writes it to a directory named by
 * TZDIR, and the tests look zones up by name. The last test uses the system's own database
 * instead.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "lib/util/dateutil/date_util.h"
#include "lib/util/dateutil/zone_info.h"

namespace morvia::dateutil {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kUtcBase = 946684800000;

// TZif numbers are big-endian, so the high byte is written first whatever the host order.
void Put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}

void Put64(std::string& out, int64_t v) {
  // The high half goes first. The cast to unsigned keeps the sign out of the shift.
  Put32(out, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
  Put32(out, static_cast<uint32_t>(v));
}

struct Type {
  int32_t offset;
  bool dst;
};

// Builds the fixed 44-byte header: 4 of magic, 1 of version, 15 reserved and six 4-byte counts.
// The first three counts are zero because Block writes no such data. The others must agree with
// what Block is given, or a reader would look in the wrong places.
std::string Header(char version, uint32_t times, uint32_t types, uint32_t chars) {
  std::string h = "TZif";
  h += version;
  h += std::string(15, '\0');
  for (uint32_t c : {0u, 0u, 0u, times, types, chars}) Put32(h, c);
  return h;
}

// Writes the data in the order the format requires: all transition times, then one type index for
// each, then the types, then the abbreviations. Times take 4 bytes in the first block and 8 in the
// second.
std::string Block(const std::vector<std::pair<int64_t, uint8_t>>& transitions, const std::vector<Type>& types,
                  int time_size) {
  std::string b;
  for (auto& [t, _] : transitions) {
    if (time_size == 8) {
      Put64(b, t);
    } else {
      Put32(b, static_cast<uint32_t>(t));
    }
  }
  for (auto& [_, i] : transitions) b += static_cast<char>(i);
  for (const auto& t : types) {
    Put32(b, static_cast<uint32_t>(t.offset));
    b += static_cast<char>(t.dst);
    // Index 0 into the abbreviations, so every type shares the one name "ZZZ".
    b += '\0';
  }
  // The explicit length keeps the closing NUL, which makes up the 4 characters the headers
  // announce.
  b += std::string("ZZZ\0", 4);
  return b;
}

// Writes zone files into a temporary TZDIR for the life of the fixture.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("mv_zone_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "Test");
    const char* old = std::getenv("TZDIR");
    if (old != nullptr) old_tzdir_ = old;
    ::setenv("TZDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // A variable that was unset before must be unset again, not left empty, hence the optional.
    if (old_tzdir_) {
      ::setenv("TZDIR", old_tzdir_->c_str(), 1);
    } else {
      ::unsetenv("TZDIR");
    }
    fs::remove_all(dir_);
  }
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }

  fs::path dir_;
  std::optional<std::string> old_tzdir_;
};

TEST_F(ZoneTest, VersionOneFixedOffset) {
  Write("Test/Plus9", Header('\0', 0, 1, 4) + Block({}, {{32400, false}}, 4));
  const DateTimeHelper& h = GetDateTimeHelper("Test/Plus9");
  // At +9 h, midnight on 2000-01-01 comes nine hours before midnight UTC.
  EXPECT_EQ(h.BaseTime(), kUtcBase - 9 * MILLIS_PER_HOUR);
  // 2000-01-01 00:30 in the zone is still 1999-12-31 in UTC.
  int64_t t = h.BaseTime() + 30 * MILLIS_PER_MINUTE;
  EXPECT_EQ(h.Yyyymmdd(t), "20000101");
  EXPECT_EQ(h.Hhmm(t), "0030");
  // In UTC that instant is still 1999, which the default helper maps to its first day.
  EXPECT_LT(t, kUtcBase);
  EXPECT_EQ(Yyyymmdd(t), "20000101");
  EXPECT_EQ(h.GetYmdTime("20000102"), h.BaseTime() + MILLIS_PER_DAY);
}

TEST_F(ZoneTest, VersionTwoUsesSixtyFourBitTransitions) {
  // Summer time on 2000-01-01 (southern hemisphere): +10h standard, +11h daylight.
  std::vector<Type> types = {{36000, false}, {39600, true}};
  std::vector<std::pair<int64_t, uint8_t>> transitions = {{941299200, 1}, {954000000, 0}};
  // The version 1 block knows only +10 h, so an answer of +11 h can only come from the 64-bit
  // block after it.
  std::string v1 = Header('2', 0, 1, 4) + Block({}, {{36000, false}}, 4);
  std::string v2 = Header('2', 2, 2, 4) + Block(transitions, types, 8);
  Write("Test/Southern", v1 + v2 + "\n<+10>-10<+11>,M10.1.0,M4.1.0/3\n");
  // One second before the first transition standard time holds; the new offset applies from the
  // transition second itself.
  EXPECT_EQ(ZoneOffsetAt("Test/Southern", 941299199), 36000);
  EXPECT_EQ(ZoneOffsetAt("Test/Southern", 941299200), 39600);
  // 2000-01-01 is second 946684800, between the two transitions, so daylight time sets the base.
  EXPECT_EQ(GetDateTimeHelper("Test/Southern").BaseTime(), kUtcBase - 11 * MILLIS_PER_HOUR);
}

TEST_F(ZoneTest, UnknownOrUnsafeNamesFallBackToUtc) {
  // Has the magic but ends long before 44 bytes, so not even the header is complete.
  Write("Test/Broken", "TZif2 but too short");
  for (const char* name :
       {"No/Such_Zone", "Test/Broken", "../etc/passwd", "/etc/localtime", "Test/../Test/Plus9"}) {
    EXPECT_FALSE(ZoneOffsetAt(name, 0).has_value()) << name;
    EXPECT_EQ(GetDateTimeHelper(name).BaseTime(), kUtcBase) << name;
  }
  EXPECT_EQ(GetDateTimeHelper("").BaseTime(), kUtcBase);
  // Compares addresses: the empty name yields the default helper itself, not an equal one.
  EXPECT_EQ(&GetDateTimeHelper(""), &DefaultHelper());
}

TEST(SystemZoneTest, SeoulFromTheSystemDatabase) {
  // Skipped when TZDIR points elsewhere or the system has no zone files, since the result would
  // then say nothing about the code.
  if (std::getenv("TZDIR") != nullptr || !fs::exists("/usr/share/zoneinfo/Asia/Seoul")) {
    GTEST_SKIP() << "no system zone database";
  }
  EXPECT_EQ(GetDateTimeHelper("Asia/Seoul").BaseTime(), kUtcBase - 9 * MILLIS_PER_HOUR);
  EXPECT_EQ(GetDateTimeHelper("Europe/Berlin").BaseTime(), kUtcBase - 1 * MILLIS_PER_HOUR);
}

}  // namespace
}  // namespace morvia::dateutil
