#pragma once

#include <string_view>

#include "lib/logger/text.h"

namespace morvia::logger {

// Levels of the levelled operations; Error, Printf and Println are always on.
inline constexpr int kLevelDebug = 0;
inline constexpr int kLevelInfo = 1;
inline constexpr int kLevelWarn = 2;
inline constexpr int kLevelError = 3;

// Which operation produced an entry; a logger decides the entry's form by it.
enum class EntryKind {
  kDebug,
  kDebugf,
  kError,
  kErrorf,
  kInfo,
  kInfof,
  kInfoln,
  kPrintf,
  kPrintln,
  kWarn,
  kWarnf
};

// The logging interface the rest of the agent holds. Values are rendered as
// text and joined by single blanks; formats are printf-style with %v and %w
// (see Sprintf). An implementation first says whether it wants an entry, so a
// disabled level or a throttled id costs no formatting.
class Logger {
 public:
  virtual ~Logger() = default;

  template <class... V>
  void Debug(const V&... values) {
    Log(EntryKind::kDebug, {}, values...);
  }
  template <class... V>
  void Debugf(std::string_view format, const V&... values) {
    Logf(EntryKind::kDebugf, {}, format, values...);
  }
  template <class... V>
  void Error(const V&... values) {
    Log(EntryKind::kError, {}, values...);
  }
  template <class... V>
  void Errorf(std::string_view format, const V&... values) {
    Logf(EntryKind::kErrorf, {}, format, values...);
  }
  template <class... V>
  void Info(const V&... values) {
    Log(EntryKind::kInfo, {}, values...);
  }
  template <class... V>
  void Infof(std::string_view format, const V&... values) {
    Logf(EntryKind::kInfof, {}, format, values...);
  }
  template <class... V>
  void Infoln(const V&... values) {
    Log(EntryKind::kInfoln, {}, values...);
  }
  // `id` names the place that logs; entries with the same id are throttled.
  template <class... V>
  void Printf(std::string_view id, std::string_view format, const V&... values) {
    Logf(EntryKind::kPrintf, id, format, values...);
  }
  template <class... V>
  void Println(std::string_view id, const V&... values) {
    Log(EntryKind::kPrintln, id, values...);
  }
  virtual void SetLevel(int level) = 0;
  template <class... V>
  void Warn(const V&... values) {
    Log(EntryKind::kWarn, {}, values...);
  }
  template <class... V>
  void Warnf(std::string_view format, const V&... values) {
    Logf(EntryKind::kWarnf, {}, format, values...);
  }

 protected:
  // Whether an entry of `kind` (with `id` for Printf and Println) is to be
  // written; may record it, e.g. in a throttle table.
  virtual bool Accept(EntryKind kind, std::string_view id) = 0;
  // Writes an accepted entry; `text` is the joined values or formatted text.
  virtual void Write(EntryKind kind, std::string_view id, std::string_view text) = 0;

 private:
  template <class... V>
  void Log(EntryKind kind, std::string_view id, const V&... values) {
    if (Accept(kind, id)) Write(kind, id, Sprint(values...));
  }
  template <class... V>
  void Logf(EntryKind kind, std::string_view id, std::string_view format, const V&... values) {
    if (Accept(kind, id)) Write(kind, id, Sprintf(format, values...));
  }
};

}  // namespace morvia::logger
