#include "util/tagutil/language.h"

#include "util/tagutil/regex.h"

#include <gelf.h>
#include <libelf.h>
#include <re2/re2.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

namespace morvia::tagutil {

using result::Error;
using result::Result;

std::string JavaName(const std::vector<std::string>& args) {
  std::string name = "java";
  bool classPath = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') {
      if (a.find(".jar") != std::string::npos) {
        name = a;
      } else if (classPath) {
        name = a;
        classPath = false;
      }
      continue;
    }
    if (a.compare(1, 2, "cp") == 0 || a.compare(1, 9, "classpath") == 0) {
      classPath = true;
      ++i;  // the class path itself
    }
  }
  return name;
}

Result<ElfFacts> InspectElf(int fd, const re2::RE2* goTag) {
  static std::once_flag once;
  static bool usable = false;
  std::call_once(once, [] { usable = elf_version(EV_CURRENT) != EV_NONE; });
  if (!usable) return Error{"libelf: version mismatch"};
  // Read through read(2) rather than mmap: a file cut short under us must
  // give an error, not a fault.
  std::unique_ptr<Elf, int (*)(Elf*)> elf(elf_begin(fd, ELF_C_READ, nullptr), elf_end);
  if (!elf) return Error{std::string("elf_begin: ") + elf_errmsg(-1)};
  if (elf_kind(elf.get()) != ELF_K_ELF) return Error{"not an ELF file"};
  std::size_t shstrndx = 0;
  if (elf_getshdrstrndx(elf.get(), &shstrndx) != 0) return Error{std::string("elf: ") + elf_errmsg(-1)};

  ElfFacts facts;
  Elf_Scn* symtab = nullptr;
  GElf_Shdr symShdr{};
  for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn; scn = elf_nextscn(elf.get(), scn)) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh)) continue;
    const char* name = elf_strptr(elf.get(), shstrndx, sh.sh_name);
    if (name && std::strcmp(name, ".note.go.buildid") == 0) facts.goBuildId = true;
    if (name && std::strcmp(name, ".note.gnu.build-id") == 0) facts.gnuBuildId = true;
    if (sh.sh_type == SHT_SYMTAB && !symtab) {
      symtab = scn;
      symShdr = sh;
    }
  }
  if (!facts.goBuildId || !goTag || !symtab || symShdr.sh_entsize == 0) return facts;

  Elf_Data* data = elf_getdata(symtab, nullptr);
  if (!data || !data->d_buf) return facts;
  std::size_t count = std::min<std::size_t>(data->d_size / symShdr.sh_entsize, INT_MAX);
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Sym sym;
    if (!gelf_getsym(data, static_cast<int>(i), &sym)) break;
    if (sym.st_info != 1) continue;  // local binding, data object
    const char* name = elf_strptr(elf.get(), symShdr.sh_link, sym.st_name);
    if (!name) continue;
    std::string_view match;
    if (FindMatch(*goTag, name, match)) {
      facts.goTag = std::string(match);
      break;
    }
  }
  return facts;
}

}  // namespace morvia::tagutil
