// ELF inspection against crafted executables: what a local user can put in
// front of the agent by running it.
#include <elf.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "lib/util/fd/unique_fd.h"
#include "util/tagutil/language.h"

using namespace morvia;
using namespace morvia::tagutil;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kGiB = 1ull << 30;

// A 64-bit ELF with sections .shstrtab, .note.go.buildid, .symtab, .strtab,
// written sparse: claimed sizes may reach far beyond the bytes on disk.
struct CraftedElf {
  uint64_t symtabSize = 4 * sizeof(Elf64_Sym);
  uint64_t strtabSize = 0;   // 0: the real names
  uint64_t shstrtabSize = 0; // 0: the real names
  uint16_t shnum = 5;
  uint64_t extendedCount = 0;  // shnum 0 with this count in section 0
  // Symbols written at these indexes: local data objects named "main.gin".
  std::vector<uint64_t> tagged = {2};

  fs::path Write(const fs::path& dir) const {
    const std::string shstr = std::string("\0.shstrtab\0.note.go.buildid\0.symtab\0.strtab\0", 45);
    const std::string str = std::string("\0main.gin\0", 10);
    const uint64_t shstrOff = sizeof(Elf64_Ehdr);
    const uint64_t strOff = shstrOff + 64;
    const uint64_t shOff = strOff + 64;
    const uint64_t symOff = 4096;
    const uint64_t strSize = strtabSize ? strtabSize : str.size();
    const uint64_t shstrSize = shstrtabSize ? shstrtabSize : shstr.size();

    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_shoff = shOff;
    eh.e_shentsize = sizeof(Elf64_Shdr);
    eh.e_shnum = extendedCount ? 0 : shnum;
    eh.e_shstrndx = 1;

    std::vector<Elf64_Shdr> sh(5);
    sh[0].sh_size = extendedCount;
    sh[1] = {1, SHT_STRTAB, 0, 0, shstrOff, shstrSize, 0, 0, 1, 0};
    sh[2] = {11, SHT_NOTE, 0, 0, shstrOff, 0, 0, 0, 4, 0};
    sh[3] = {28, SHT_SYMTAB, 0, 0, symOff, symtabSize, 4, 0, 8, sizeof(Elf64_Sym)};
    sh[4] = {36, SHT_STRTAB, 0, 0, strOff, strSize, 0, 0, 1, 0};

    fs::path p = dir / "crafted";
    fd::UniqueFd f(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(f);
    auto put = [&](uint64_t off, const void* b, size_t n) {
      EXPECT_EQ(::pwrite(f.Get(), b, n, static_cast<off_t>(off)), static_cast<ssize_t>(n));
    };
    put(0, &eh, sizeof eh);
    put(shstrOff, shstr.data(), shstr.size());
    put(strOff, str.data(), str.size());
    put(shOff, sh.data(), sh.size() * sizeof(Elf64_Shdr));
    for (uint64_t i : tagged) {
      Elf64_Sym s{};
      s.st_name = 1;
      s.st_info = 1;
      put(symOff + i * sizeof(Elf64_Sym), &s, sizeof s);
    }
    const uint64_t end = std::max({symOff + symtabSize, strOff + strSize, shstrOff + shstrSize});
    EXPECT_EQ(::ftruncate(f.Get(), static_cast<off_t>(end)), 0);
    return p;
  }
};

long PeakRssKb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

class ElfInspect : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mv_elf_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  result::Result<ElfFacts> Inspect(const CraftedElf& e) {
    fd::UniqueFd f(::open(e.Write(dir).c_str(), O_RDONLY | O_CLOEXEC));
    return InspectElf(f.Get(), &goTag);
  }

  fs::path dir;
  re2::RE2 goTag{"gin|gorilla"};
};

TEST_F(ElfInspect, SmallFileGivesItsTag) {
  auto r = Inspect(CraftedElf{});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->goBuildId);
  EXPECT_EQ(r->goTag, "gin");
}

// Sparse gigabytes of symbols, names and section names: memory stays small,
// the scan stops at its budget, and a tag within the budget is still found.
TEST_F(ElfInspect, GigabyteTablesCostBoundedMemory) {
  const long before = PeakRssKb();
  CraftedElf symbols;
  symbols.symtabSize = kGiB;
  symbols.tagged = {1000, kGiB / sizeof(Elf64_Sym) - 1};
  auto r = Inspect(symbols);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->goTag, "gin");

  symbols.tagged = {kGiB / sizeof(Elf64_Sym) - 1};  // past the budget: not found, not read
  r = Inspect(symbols);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->goBuildId);
  EXPECT_EQ(r->goTag, "");

  CraftedElf names;
  names.strtabSize = kGiB;
  names.shstrtabSize = kGiB;
  r = Inspect(names);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->goBuildId);
  EXPECT_EQ(r->goTag, "gin");
  EXPECT_LT(PeakRssKb() - before, 64 * 1024) << "peak RSS grew by " << (PeakRssKb() - before) << " KiB";
}

TEST_F(ElfInspect, SizesOutsideTheFileOrLimitsAreRefused) {
  struct Case {
    const char* name;
    CraftedElf elf;
    bool ok;
  };
  CraftedElf manySections;
  manySections.extendedCount = 0xFFFFFFFF;
  CraftedElf pastEnd;
  pastEnd.shnum = 10000;  // a table running past the end of the file
  for (const auto& c : {Case{"many sections", manySections, false}, Case{"table past the end", pastEnd, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Inspect(c.elf).ok(), c.ok);
  }
  fd::UniqueFd f(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(InspectElf(f.Get(), &goTag).ok());
}

}  // namespace
