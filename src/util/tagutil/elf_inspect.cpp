// ELF inspection of other users' executables. Every size in the file is
// checked against the file and a fixed budget before anything is read, and
// only the pieces the lookups need are read, in small pieces: a crafted file
// (a sparse gigabyte of "symbols", a section table that points anywhere)
// costs bounded memory and time.
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "util/tagutil/language.h"
#include "util/tagutil/regex.h"

namespace morvia::tagutil {
namespace {

using result::Error;
using result::Result;

// Bounded so that one executable costs at most a few milliseconds and a few
// hundred kilobytes, whatever it claims.
constexpr uint64_t kMaxSectionTable = 1 << 20;     // bytes of section headers
constexpr uint64_t kMaxSectionNames = 64 << 10;    // bytes of section names read
constexpr uint64_t kMaxSymbolBytes = 32ull << 20;  // bytes of symbol table scanned
constexpr uint64_t kMaxNameBytes = 8ull << 20;     // bytes of symbol names read
constexpr size_t kChunk = 64 << 10;
constexpr size_t kMaxSymbolName = 4096;

class File {
 public:
  File(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t Size() const { return size_; }
  bool Contains(uint64_t off, uint64_t len) const { return off <= size_ && len <= size_ - off; }
  // Exactly len bytes at off, or false.
  bool Read(uint64_t off, void* dst, size_t len) const {
    auto* p = static_cast<uint8_t*>(dst);
    while (len > 0) {
      const ssize_t r = ::pread(fd_, p, len, static_cast<off_t>(off));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      off += static_cast<uint64_t>(r);
      len -= static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
};

// Field reader for either class and byte order.
struct Layout {
  bool is64 = true;
  bool little = true;

  uint64_t Get(const uint8_t* p, int n) const {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t{little ? p[i] : p[n - 1 - i]} << (8 * i);
    return v;
  }
  uint64_t Word(const uint8_t* p) const { return Get(p, is64 ? 8 : 4); }
  size_t ShdrSize() const { return is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr); }
  size_t SymSize() const { return is64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym); }
};

struct Section {
  uint32_t name = 0;
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t link = 0;
  uint64_t entsize = 0;
};

Section ParseShdr(const Layout& l, const uint8_t* p) {
  Section s;
  s.name = static_cast<uint32_t>(l.Get(p, 4));
  s.type = static_cast<uint32_t>(l.Get(p + 4, 4));
  if (l.is64) {
    s.offset = l.Get(p + 24, 8);
    s.size = l.Get(p + 32, 8);
    s.link = static_cast<uint32_t>(l.Get(p + 40, 4));
    s.entsize = l.Get(p + 56, 8);
  } else {
    s.offset = l.Get(p + 16, 4);
    s.size = l.Get(p + 20, 4);
    s.link = static_cast<uint32_t>(l.Get(p + 24, 4));
    s.entsize = l.Get(p + 36, 4);
  }
  return s;
}

// The NUL-terminated string at off inside a string section, at most max
// bytes; nullopt when it does not end within the section and the limit.
std::optional<std::string> StringAt(const File& f, const Section& strtab, uint64_t off, size_t max,
                                    uint64_t& budget) {
  if (off >= strtab.size) return std::nullopt;
  std::string out;
  size_t step = 256;
  while (out.size() < max) {
    const uint64_t left = strtab.size - off - out.size();
    const size_t n = static_cast<size_t>(std::min<uint64_t>({step, left, max - out.size(), budget}));
    if (n == 0) return std::nullopt;
    const size_t at = out.size();
    out.resize(at + n);
    if (!f.Read(strtab.offset + off + at, out.data() + at, n)) return std::nullopt;
    budget -= n;
    const size_t nul = out.find('\0', at);
    if (nul != std::string::npos) {
      out.resize(nul);
      return out;
    }
    step = kMaxSymbolName;
  }
  return std::nullopt;
}

// The match of goTag in the first local data-object symbol whose name it
// matches; empty when none is found within the budget.
std::string FindGoTag(const File& f, const Layout& l, const Section& symtab, const Section& strtab,
                      const re2::RE2& goTag) {
  const size_t entry = l.SymSize();
  if (symtab.entsize != entry) return {};
  const uint64_t scan = std::min(symtab.size - symtab.size % entry, kMaxSymbolBytes);
  uint64_t nameBudget = kMaxNameBytes;
  std::vector<uint8_t> chunk(kChunk - kChunk % entry);
  for (uint64_t done = 0; done < scan;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), scan - done));
    if (!f.Read(symtab.offset + done, chunk.data(), n)) return {};
    for (size_t at = 0; at < n; at += entry) {
      const uint8_t* sym = chunk.data() + at;
      const uint8_t info = sym[l.is64 ? 4 : 12];
      if (info != 1) continue;  // local binding, data object
      auto name = StringAt(f, strtab, l.Get(sym, 4), kMaxSymbolName, nameBudget);
      if (!name) {
        if (nameBudget == 0) return {};
        continue;
      }
      std::string_view match;
      if (FindMatch(goTag, *name, match)) return std::string(match);
    }
    done += n;
  }
  return {};
}

}  // namespace

Result<ElfFacts> InspectElf(int fd, const re2::RE2* goTag) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::FromErrno("fstat");
  if (!S_ISREG(st.st_mode)) return Error{"not a regular file"};
  const File f(fd, static_cast<uint64_t>(st.st_size));

  uint8_t ehdr[sizeof(Elf64_Ehdr)] = {};
  if (!f.Read(0, ehdr, EI_NIDENT) || std::memcmp(ehdr, ELFMAG, SELFMAG) != 0) return Error{"not an ELF file"};
  Layout l;
  if (ehdr[EI_CLASS] != ELFCLASS32 && ehdr[EI_CLASS] != ELFCLASS64) return Error{"elf: unknown class"};
  if (ehdr[EI_DATA] != ELFDATA2LSB && ehdr[EI_DATA] != ELFDATA2MSB) return Error{"elf: unknown byte order"};
  l.is64 = ehdr[EI_CLASS] == ELFCLASS64;
  l.little = ehdr[EI_DATA] == ELFDATA2LSB;
  const size_t ehsize = l.is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  if (!f.Read(0, ehdr, ehsize)) return Error{"elf: short header"};
  const uint64_t shoff = l.is64 ? l.Get(ehdr + 40, 8) : l.Get(ehdr + 32, 4);
  const uint64_t shentsize = l.Get(ehdr + (l.is64 ? 58 : 46), 2);
  uint64_t shnum = l.Get(ehdr + (l.is64 ? 60 : 48), 2);
  uint64_t shstrndx = l.Get(ehdr + (l.is64 ? 62 : 50), 2);

  ElfFacts facts;
  if (shoff == 0) return facts;  // no sections
  if (shentsize != l.ShdrSize()) return Error{"elf: unexpected section header size"};
  if (!f.Contains(shoff, shentsize)) return Error{"elf: section table outside the file"};
  // Extended numbering keeps the real count and index in section 0.
  if (shnum == 0 || shstrndx == SHN_XINDEX) {
    uint8_t first[sizeof(Elf64_Shdr)];
    if (!f.Read(shoff, first, shentsize)) return Error{"elf: unreadable section table"};
    const Section s0 = ParseShdr(l, first);
    if (shnum == 0) shnum = s0.size;
    if (shstrndx == SHN_XINDEX) shstrndx = s0.link;
  }
  if (shnum > kMaxSectionTable / shentsize) return Error{"elf: too many sections"};
  if (!f.Contains(shoff, shnum * shentsize)) return Error{"elf: section table outside the file"};
  std::vector<uint8_t> table(shnum * shentsize);
  if (!f.Read(shoff, table.data(), table.size())) return Error{"elf: unreadable section table"};
  std::vector<Section> sections;
  sections.reserve(shnum);
  for (uint64_t i = 0; i < shnum; ++i) sections.push_back(ParseShdr(l, table.data() + i * shentsize));
  table = {};
  auto inFile = [&](const Section& s) { return s.type != SHT_NOBITS && f.Contains(s.offset, s.size); };

  if (shstrndx < sections.size() && inFile(sections[shstrndx])) {
    Section names = sections[shstrndx];
    names.size = std::min(names.size, kMaxSectionNames);
    std::string text(names.size, '\0');
    if (!f.Read(names.offset, text.data(), text.size())) return Error{"elf: unreadable section names"};
    for (const Section& s : sections) {
      if (s.name >= text.size()) continue;
      const char* name = text.c_str() + s.name;
      if (std::strcmp(name, ".note.go.buildid") == 0) facts.goBuildId = true;
      if (std::strcmp(name, ".note.gnu.build-id") == 0) facts.gnuBuildId = true;
    }
  }
  if (!facts.goBuildId || !goTag) return facts;
  for (const Section& s : sections) {
    if (s.type != SHT_SYMTAB) continue;
    if (inFile(s) && s.link < sections.size() && inFile(sections[s.link])) {
      facts.goTag = FindGoTag(f, l, s, sections[s.link], *goTag);
    }
    break;  // the first symbol table only
  }
  return facts;
}

}  // namespace morvia::tagutil
