#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace morvia::logger {

// Text forms of log values, after the conventions of the log texts: values
// joined by single blanks, printf-style formats where "%v" prints a value's
// default text form and "%w" an error's message.

template <class T>
concept HasToString = requires(const T& v) {
  { v.ToString() } -> std::convertible_to<std::string>;
};

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

void AppendPointer(std::string& out, const void* p);
void AppendDouble(std::string& out, double v);

// Appends the default text form of `v`.
template <class T>
void AppendText(std::string& out, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<D, char>) {
    out += v;
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) {
        out += "<nil>";
        return;
      }
    }
    out += std::string_view(v);
  } else if constexpr (std::is_integral_v<D>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_floating_point_v<D>) {
    AppendDouble(out, static_cast<double>(v));
  } else if constexpr (std::is_enum_v<D>) {
    AppendText(out, static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_base_of_v<std::exception, D>) {
    out += v.what();
  } else if constexpr (std::is_same_v<D, std::error_code>) {
    out += v.message();
  } else if constexpr (HasToString<D>) {
    out += v.ToString();
  } else if constexpr (IsOptional<D>::value) {
    if (v.has_value()) {
      AppendText(out, *v);
    } else {
      out += "<nil>";
    }
  } else if constexpr (std::is_pointer_v<D>) {
    if (v == nullptr) {
      out += "<nil>";
    } else {
      AppendPointer(out, static_cast<const void*>(v));
    }
  } else if constexpr (Streamable<D>) {
    std::ostringstream os;
    os << v;
    out += os.str();
  } else {
    static_assert(sizeof(D) == 0, "no text form for this log value");
  }
}

template <class T>
std::string ToText(const T& v) {
  std::string out;
  AppendText(out, v);
  return out;
}

// The values' text forms separated by single blanks.
template <class... V>
std::string Sprint(const V&... values) {
  std::string out;
  [[maybe_unused]] bool first = true;
  ((first ? void(first = false) : void(out += ' '), AppendText(out, values)), ...);
  return out;
}

// One argument of a format, keeping what the verbs need to know about it.
struct FormatArg {
  enum class Kind { kInt, kUint, kFloat, kBool, kText, kPointer };

  Kind kind = Kind::kText;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  const void* p = nullptr;
  std::string text;  // the default text form, filled for every kind

  template <class T>
  static FormatArg Of(const T& v) {
    using D = std::decay_t<T>;
    FormatArg a;
    if constexpr (std::is_same_v<D, bool>) {
      a.kind = Kind::kBool;
      a.i = v;
    } else if constexpr (std::is_integral_v<D> && !std::is_same_v<D, char>) {
      if constexpr (std::is_signed_v<D>) {
        a.kind = Kind::kInt;
        a.i = v;
      } else {
        a.kind = Kind::kUint;
        a.u = v;
      }
    } else if constexpr (std::is_enum_v<D>) {
      return Of(static_cast<std::underlying_type_t<D>>(v));
    } else if constexpr (std::is_floating_point_v<D>) {
      a.kind = Kind::kFloat;
      a.f = static_cast<double>(v);
    } else if constexpr (std::is_pointer_v<T> && !std::is_convertible_v<const T&, std::string_view>) {
      a.kind = Kind::kPointer;
      a.p = static_cast<const void*>(v);
    }
    AppendText(a.text, v);
    return a;
  }
};

// Formats `format` with printf-style verbs (flags, width and precision as in
// printf; %v %s %w %d %i %u %x %X %o %b %c %q %f %F %e %E %g %G %t %p %%). A verb
// that does not fit its argument prints "%!d(text)", a missing argument
// "%!d(MISSING)" and left-over arguments "%!(EXTRA a, b)", so a wrong format
// never loses the values or breaks the process.
std::string VFormat(std::string_view format, std::span<const FormatArg> args);

template <class... V>
std::string Sprintf(std::string_view format, const V&... values) {
  if constexpr (sizeof...(V) == 0) {
    return VFormat(format, {});
  } else {
    const FormatArg args[] = {FormatArg::Of(values)...};
    return VFormat(format, args);
  }
}

}  // namespace morvia::logger
