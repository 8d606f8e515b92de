// compat.hpp - what the C++ library of Debian's emscripten (3.1.x) lacks of
// C++20 and the decoder uses; included before every source of the module.
#ifndef KZV_VIEWER_WASM_COMPAT_HPP
#define KZV_VIEWER_WASM_COMPAT_HPP

#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#if !defined(__cpp_lib_bit_cast)
namespace std {
template <class To, class From>
constexpr To bit_cast(const From& from) noexcept {
  static_assert(sizeof(To) == sizeof(From));
  return __builtin_bit_cast(To, from);
}
}  // namespace std
#endif

// Floating-point from_chars and to_chars. The decoder reads numbers with
// from_chars (world records, attribute values): the grammar of from_chars
// is matched exactly here (an optional minus, digits with an optional point,
// an exponent unless the format is fixed, or inf/infinity/nan; no leading
// space, no plus, no hexadecimal), and the matched text converted by strtod,
// correctly rounded like from_chars. to_chars is used only by encoders, which
// the module does not call; it writes the shortest %.17g form that reads back.
#if !defined(__cpp_lib_to_chars)
namespace kzv_compat {
inline size_t floatPrefix(const char* first, const char* last, std::chars_format fmt) {
  const char* p = first;
  if (p < last && *p == '-') ++p;
  auto word = [&](const char* w) {
    const size_t n = std::strlen(w);
    if (static_cast<size_t>(last - p) < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(p[i])) != w[i]) return false;
    return true;
  };
  if (word("infinity")) return static_cast<size_t>(p + 8 - first);
  if (word("inf")) return static_cast<size_t>(p + 3 - first);
  if (word("nan")) {
    const char* q = p + 3;
    if (q < last && *q == '(') {
      const char* r = q + 1;
      while (r < last && (std::isalnum(static_cast<unsigned char>(*r)) || *r == '_')) ++r;
      if (r < last && *r == ')') q = r + 1;
    }
    return static_cast<size_t>(q - first);
  }
  const char* digits = p;
  while (p < last && std::isdigit(static_cast<unsigned char>(*p))) ++p;
  bool any = p > digits;
  if (p < last && *p == '.') {
    const char* f = ++p;
    while (p < last && std::isdigit(static_cast<unsigned char>(*p))) ++p;
    any = any || p > f;
  }
  if (!any) return 0;
  if (fmt != std::chars_format::fixed && p < last && (*p == 'e' || *p == 'E')) {
    const char* e = p + 1;
    if (e < last && (*e == '+' || *e == '-')) ++e;
    const char* ed = e;
    while (e < last && std::isdigit(static_cast<unsigned char>(*e))) ++e;
    if (e > ed) p = e;
  }
  return static_cast<size_t>(p - first);
}
}  // namespace kzv_compat

namespace std {
inline from_chars_result from_chars(const char* first, const char* last, double& value,
                                    chars_format fmt = chars_format::general) {
  const size_t n = kzv_compat::floatPrefix(first, last, fmt);
  if (n == 0) return {first, errc::invalid_argument};
  const std::string text(first, n);
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (errno == ERANGE && (v == HUGE_VAL || v == -HUGE_VAL)) return {first + n, errc::result_out_of_range};
  value = v;
  return {first + n, errc{}};
}

inline to_chars_result to_chars(char* first, char* last, double value) {
  char buf[40];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, value);
    if (precision == 17 || std::strtod(buf, nullptr) == value) break;
  }
  const size_t n = std::strlen(buf);
  if (static_cast<size_t>(last - first) < n) return {last, errc::value_too_large};
  std::memcpy(first, buf, n);
  return {first + n, errc{}};
}

inline to_chars_result to_chars(char* first, char* last, double value, chars_format fmt) {
  char buf[400];
  if (fmt == chars_format::fixed) {
    int precision = 0;
    for (; precision < 17; ++precision) {
      std::snprintf(buf, sizeof buf, "%.*f", precision, value);
      if (std::strtod(buf, nullptr) == value) break;
    }
    std::snprintf(buf, sizeof buf, "%.*f", precision, value);
  } else {
    return to_chars(first, last, value);
  }
  const size_t n = std::strlen(buf);
  if (static_cast<size_t>(last - first) < n) return {last, errc::value_too_large};
  std::memcpy(first, buf, n);
  return {first + n, errc{}};
}
}  // namespace std
#endif

#endif  // KZV_VIEWER_WASM_COMPAT_HPP
