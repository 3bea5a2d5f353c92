// Executables of other users: inspecting any file either gives facts or an
// error, within bounded memory and time.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <re2/re2.h>

#include "util/tagutil/language.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("elf", MFD_CLOEXEC);
  static const re2::RE2 goTag("gin|sarama|chi|gorm|fiber|redigo|gorilla|fasthttp");
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  auto facts = morvia::tagutil::InspectElf(fd, &goTag);
  if (facts.ok() && !facts->goTag.empty() && !facts->goBuildId) std::abort();
  return 0;
}
