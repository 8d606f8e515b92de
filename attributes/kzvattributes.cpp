// kzvattributes.cpp - the texts of the `fields` and `values` extension
// records (docs/attributes.md).
//
// A text is split on its raw separator bytes first (a value or a schema entry
// never holds one raw: it is escaped), then each piece is read on its own. The
// decoders trust nothing in the text: every number is range-checked before it
// is stored, every piece is parsed whole, and the only allocations are the
// pieces themselves, bounded by the text's length.
#include "kzvattributes.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

namespace kzv::attributes {
namespace {

// Control bytes below 0x20 cannot occur inside a multi-byte UTF-8 character, so a text can be
// scanned byte by byte. In a values text they keep three kinds of nothing apart: a token with no
// bytes is a null, a lone ESC an empty string or binary, a lone RS an empty list.
constexpr char kUnit = '\x1F';    // between values, and between schema entries
constexpr char kRecord = '\x1E';  // between the elements of a list
constexpr char kEscape = '\x1B';  // a lone one: the empty string or binary;
                                  // before '[', '^', '_': a literal ESC, RS, US

constexpr std::array kTypeNames{"Integer",     "Integer64",     "Real",     "String",
                                "Date",        "Time",          "DateTime", "Binary",
                                "IntegerList", "Integer64List", "RealList", "StringList"};
// The tables are indexed by the enum's number, and the assertion compares sizes alone. A new type
// or subtype must also sit at the same position in the enum and in its table.
static_assert(kTypeNames.size() == size_t(FieldType::StringList) + 1, "one name per type");
// Slot 0 stands for SubType::None and has no spelling in a text: encodeSchema leaves the '/' out
// for it, and decodeField starts its search at slot 1.
constexpr std::array kSubTypeNames{"", "Boolean", "Int16", "Float32", "JSON", "UUID"};
static_assert(kSubTypeNames.size() == size_t(SubType::Uuid) + 1, "one name per subtype");

// A piece of hostile text fit for a message: at most 40 bytes, control and
// non-ASCII bytes as \xNN, so a message stays one readable line.
std::string quoted(std::string_view s) {
  constexpr size_t kMax = 40;
  std::string out = "\"";
  for (size_t i = 0; i < s.size() && i < kMax; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += char(c);
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out += s.size() > kMax ? "\"..." : "\"";
  return out;
}

// An enum with a fixed underlying type can hold a number outside its list, such as FieldType(200).
// These two checks must come before any use of the value as an index into a name table.
bool validType(FieldType t) { return size_t(t) < kTypeNames.size(); }
bool validSubType(SubType s) { return size_t(s) < kSubTypeNames.size(); }

// Which subtypes refine which types (as OGR pairs them).
bool compatible(FieldType t, SubType s) {
  switch (s) {
    case SubType::None: return true;
    case SubType::Boolean:
    case SubType::Int16: return t == FieldType::Integer || t == FieldType::IntegerList;
    case SubType::Float32: return t == FieldType::Real || t == FieldType::RealList;
    case SubType::Json:
    case SubType::Uuid: return t == FieldType::String;
  }
  // Reached for a subtype number outside the enum, which then refines nothing.
  return false;
}

bool isList(FieldType t) {
  return t == FieldType::IntegerList || t == FieldType::Integer64List || t == FieldType::RealList ||
         t == FieldType::StringList;
}

// Splits on every raw `sep`; n separators give n + 1 pieces.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// ---------------------------------------------------------------- encoding

// Appends `s` with ESC, RS and US escaped. The caller has refused NUL.
void appendEscaped(std::string& out, std::string_view s) {
  for (const char c : s) {
    switch (c) {
      case kEscape: out += kEscape; out += '['; break;
      case kRecord: out += kEscape; out += '^'; break;
      case kUnit: out += kEscape; out += '_'; break;
      default: out += c;
    }
  }
}

template <class T>
void appendNumber(std::string& out, T v) {
  // 32 bytes hold the longest outputs used here, 20 characters for an int64_t and 24 for a double
  // in its shortest form. That is why the error code of to_chars is not looked at.
  std::array<char, 32> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), r.ptr);
}

// A finite, NaN or infinite double in the shortest text that reads back to
// the same 64 bits.
void appendReal(std::string& out, double d) {
  if (std::isnan(d)) {
    // Sign and payload of a NaN are lost in an ordinary number text, so the bits decide the
    // spelling. The two quiet NaNs without a payload get short names; any other is written as its
    // 16 hex digits, high digit first, as in nan(7ff0000000000001).
    const auto bits = std::bit_cast<uint64_t>(d);
    if (bits == 0x7FF8000000000000u) {
      out += "nan";
    } else if (bits == 0xFFF8000000000000u) {
      out += "-nan";
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      out += "nan(";
      for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(bits >> shift) & 15];
      out += ')';
    }
  } else if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
  } else {
    appendNumber(out, d);
  }
}

// Pads with zeros on the left to at least `width` digits and never cuts, so year 32767 at width 4
// stays 32767. `v` must not be negative, or the zeros would land before its minus sign.
void appendDigits(std::string& out, int64_t v, int width) {
  std::string digits;
  appendNumber(digits, v);
  if (digits.size() < size_t(width)) out.append(size_t(width) - digits.size(), '0');
  out += digits;
}

[[noreturn]] void fail(const std::string& message) { throw Error(message); }

// Says where an error arose. The index counts from 0 and is shown from 1; the name is a view, so
// the string behind it must outlive the Context. It may be empty while a schema entry's name is
// not yet known, and is then left out of the message.
struct Context {
  const char* what;  // "field schema" or "attribute values"
  size_t index;
  std::string_view name;
  [[noreturn]] void fail(const std::string& message) const {
    std::string m = std::string(what) + ": field " + std::to_string(index + 1);
    if (!name.empty()) m += " " + quoted(name);
    throw Error(m + ": " + message);
  }
};

// The range is what two digits can say, not what a calendar allows: month 0 or 13 is written and
// reads back the same, while 100 or -1 is refused since fixedDigits takes exactly two digits.
void appendTwo(std::string& out, int32_t v, const char* part, const Context& cx) {
  if (v < 0 || v > 99) cx.fail(std::string(part) + " " + std::to_string(v) + " out of range 0 to 99");
  appendDigits(out, v, 2);
}

void appendDate(std::string& out, const DateTime& t, const Context& cx) {
  if (t.year < 0) out += '-';
  // Widened to 64 bits before the sign is turned, because the negation of the smallest int32_t
  // does not fit in an int32_t. The sign stays outside the padding, so year -44 becomes -0044.
  appendDigits(out, t.year < 0 ? -int64_t{t.year} : int64_t{t.year}, 4);
  out += '-';
  appendTwo(out, t.month, "month", cx);
  out += '-';
  appendTwo(out, t.day, "day", cx);
}

void appendTime(std::string& out, const DateTime& t, const Context& cx) {
  appendTwo(out, t.hour, "hour", cx);
  out += ':';
  appendTwo(out, t.minute, "minute", cx);
  out += ':';
  // [0, 100) and not -0, so that two digits and the shortest fraction say it.
  if (!(t.second >= 0.0 && t.second < 100.0) || std::signbit(t.second))
    cx.fail("second out of range 0 to under 100");
  if (t.second < 10.0) out += '0';
  std::array<char, 400> buf{};  // the smallest positive double takes 326 places
  // Fixed notation, because the time grammar has no exponent. With the zero put before it, 3.25
  // becomes "03.25"; the digits are the shortest that give the same double back.
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), t.second, std::chars_format::fixed);
  out.append(buf.data(), r.ptr);
  if (t.tz == 0) return;
  if (t.tz == 1) {
    out += 'L';
  } else if (t.tz == 100) {
    out += 'Z';
  } else if (t.tz > 1 && t.tz <= 255) {
    // For example tz 62 gives n = -38 and q = 38, so 9 hours and 2 quarters, written -09:30.
    // Values 2 to 255 give offsets from -24:30 to +38:45, and the hours thus fit in two digits.
    const int32_t n = t.tz - 100;  // quarter hours east of UTC
    const int32_t q = n < 0 ? -n : n;
    out += n < 0 ? '-' : '+';
    appendDigits(out, q / 4, 2);
    out += ':';
    appendDigits(out, (q % 4) * 15, 2);
  } else {
    cx.fail("time zone " + std::to_string(t.tz) + " out of range 0 to 255");
  }
}

void appendBase64(std::string& out, const std::vector<uint8_t>& b) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    // Three bytes make a 24-bit number that is cut into four 6-bit indexes from the top. Bytes 00
    // 1B FF give 0, 1, 47, 63, which is "ABv/".
    const uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8 | b[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  // One or two bytes may be left over. They are placed at the top of the 24 bits with zeros below,
  // and decodeBase64 insists on those zero bits. The single byte FB gives the indexes 62 and 48,
  // hence "+w==".
  if (b.size() - i == 1) {
    const uint32_t v = uint32_t{b[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (b.size() - i == 2) {
    const uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
}

void appendString(std::string& out, const std::string& s, const Context& cx) {
  // Checked here because appendEscaped passes a NUL through unchanged, and the records must be
  // free of NUL bytes. List elements come through this method too, so they get the same check and
  // the same marker for an empty string.
  if (s.find('\0') != std::string::npos) cx.fail("a string holds a NUL byte");
  if (s.empty()) {
    out += kEscape;
  } else {
    appendEscaped(out, s);
  }
}

void appendInteger(std::string& out, int64_t v, bool is32, const Context& cx) {
  // Both integer types travel in the same int64_t alternative, so the type system does not stop a
  // 32-bit field from holding 2147483648. decodeInteger applies the same limit on the way back.
  if (is32 && (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()))
    cx.fail(std::to_string(v) + " out of the 32-bit range");
  appendNumber(out, v);
}

template <class T, class F>
void appendList(std::string& out, const std::vector<T>& list, F&& element) {
  if (list.empty()) {
    out += kRecord;
    return;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += kRecord;
    element(list[i]);
  }
}

// Appends one non-null value; `value` must hold the type's alternative.
void appendValue(std::string& out, const Field& f, const Value& value, const Context& cx) {
  // Leaves by throwing, so nothing after a call to it runs. It indexes kTypeNames, which is why
  // encodeValues checks the type before it comes here.
  const auto wrong = [&]() -> void { cx.fail(std::string("not a value of type ") + kTypeNames[size_t(f.type)]); };
  switch (f.type) {
    case FieldType::Integer:
    case FieldType::Integer64:
      if (const auto* v = std::get_if<int64_t>(&value)) return appendInteger(out, *v, f.type == FieldType::Integer, cx);
      return wrong();
    case FieldType::Real:
      if (const auto* v = std::get_if<double>(&value)) return appendReal(out, *v);
      return wrong();
    case FieldType::String:
      if (const auto* v = std::get_if<std::string>(&value)) return appendString(out, *v, cx);
      return wrong();
    case FieldType::Date:
    case FieldType::Time:
    case FieldType::DateTime: {
      const auto* v = std::get_if<DateTime>(&value);
      if (!v) return wrong();
      // A Date writes its date part, a Time its time part, a DateTime both around a 'T'. Members
      // the type does not use are neither checked nor written, so a nonzero hour in a Date value
      // is dropped silently.
      if (f.type != FieldType::Time) appendDate(out, *v, cx);
      if (f.type == FieldType::DateTime) out += 'T';
      if (f.type != FieldType::Date) appendTime(out, *v, cx);
      return;
    }
    case FieldType::Binary:
      if (const auto* v = std::get_if<std::vector<uint8_t>>(&value)) {
        if (v->empty()) {
          out += kEscape;
        } else {
          appendBase64(out, *v);
        }
        return;
      }
      return wrong();
    case FieldType::IntegerList:
    case FieldType::Integer64List:
      if (const auto* v = std::get_if<std::vector<int64_t>>(&value)) {
        const bool is32 = f.type == FieldType::IntegerList;
        return appendList(out, *v, [&](int64_t e) { appendInteger(out, e, is32, cx); });
      }
      return wrong();
    case FieldType::RealList:
      if (const auto* v = std::get_if<std::vector<double>>(&value))
        return appendList(out, *v, [&](double e) { appendReal(out, e); });
      return wrong();
    case FieldType::StringList:
      if (const auto* v = std::get_if<std::vector<std::string>>(&value))
        return appendList(out, *v, [&](const std::string& e) { appendString(out, e, cx); });
      return wrong();
  }
  cx.fail("unknown field type");
}

void checkField(const Field& f, const Context& cx) {
  // The order matters: both numbers are proved valid before the compatibility message uses them to
  // index the name tables.
  if (f.name.empty()) cx.fail("empty name");
  if (f.name.find('\0') != std::string::npos) cx.fail("the name holds a NUL byte");
  if (!validType(f.type)) cx.fail("unknown type " + std::to_string(int(f.type)));
  if (!validSubType(f.subtype)) cx.fail("unknown subtype " + std::to_string(int(f.subtype)));
  if (!compatible(f.type, f.subtype))
    cx.fail(std::string("subtype ") + kSubTypeNames[size_t(f.subtype)] + " does not refine type " +
            kTypeNames[size_t(f.type)]);
  if (f.width < 0) cx.fail("negative width " + std::to_string(f.width));
  if (f.precision < 0) cx.fail("negative precision " + std::to_string(f.precision));
}

// ---------------------------------------------------------------- decoding

// The unescaped text of a piece that is neither the empty marker nor empty.
std::string unescape(std::string_view s, const Context& cx) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\0') cx.fail("NUL byte");
    if (c == kRecord || c == kUnit) cx.fail("a separator inside a text: " + quoted(s));
    if (c != kEscape) {
      out += c;
      continue;
    }
    // The '\0' stands for "no next byte", so an ESC at the end falls into the default case like an
    // unknown escape. A real NUL after ESC ends there too.
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    switch (next) {
      case '[': out += kEscape; break;
      case '^': out += kRecord; break;
      case '_': out += kUnit; break;
      default: cx.fail("escape not followed by '[', '^' or '_': " + quoted(s));
    }
    ++i;
  }
  return out;
}

std::string decodeString(std::string_view s, const Context& cx) {
  if (s.size() == 1 && s[0] == kEscape) return {};
  // A list such as "a" RS splits into "a" and an empty piece; an empty string would have been
  // written as a lone ESC.
  if (s.empty()) cx.fail("empty list element");  // a scalar's empty token is a null
  return unescape(s, cx);
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Takes `c` at `pos` if it is there.
bool take(std::string_view s, size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

int64_t decodeInteger(std::string_view s, bool is32, const Context& cx) {
  const std::string_view digits = !s.empty() && s[0] == '-' ? s.substr(1) : s;
  int64_t v = 0;
  // from_chars moves its pointer past all the digits even when the number overflows. So the syntax
  // test comes first and passes for 9223372036854775808, and the error code then gives the range
  // message. The digit test refuses "-" and the empty text.
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (!allDigits(digits) || r.ptr != s.data() + s.size()) cx.fail("not an integer: " + quoted(s));
  if (r.ec != std::errc{}) cx.fail("integer out of the 64-bit range: " + quoted(s));
  if (is32 && (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()))
    cx.fail("integer out of the 32-bit range: " + quoted(s));
  return v;
}

std::optional<int> hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return std::nullopt;
}

double decodeReal(std::string_view s, const Context& cx) {
  if (s == "nan") return std::bit_cast<double>(uint64_t{0x7FF8000000000000u});
  if (s == "-nan") return std::bit_cast<double>(uint64_t{0xFFF8000000000000u});
  if (s == "inf") return std::numeric_limits<double>::infinity();
  if (s == "-inf") return -std::numeric_limits<double>::infinity();
  // 21 is the 4 characters of "nan(", 16 hex digits and the closing parenthesis. A shorter or
  // longer payload falls through to the number grammar and fails there. hexDigit takes lower case
  // alone, as appendReal writes it.
  if (s.size() == 21 && s.starts_with("nan(") && s.ends_with(")")) {
    uint64_t bits = 0;
    for (const char c : s.substr(4, 16)) {
      const auto d = hexDigit(c);
      if (!d) cx.fail("not a real: " + quoted(s));
      bits = bits << 4 | uint64_t(*d);
    }
    const double d = std::bit_cast<double>(bits);
    // The digits could spell any double: 3ff0000000000000 is 1.0. Refusing those keeps this form
    // for NaNs.
    if (!std::isnan(d)) cx.fail("not the bits of a NaN: " + quoted(s));
    return d;
  }
  // -? digits (. digits)? (e [+-]? digits)?, checked here so that from_chars's
  // other spellings (".5", "infinity", "NaN") stay out.
  size_t pos = 0;
  // Moves `pos` over a run of digits and tells whether there was at least one, which is how ".5",
  // "5." and "1.5e" are refused.
  const auto digits = [&] {
    const size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    return pos > start;
  };
  // The comma operator drops the result of the first part, because a sign is optional, and `ok`
  // takes the result of digits(). In the exponent the `||` takes one sign at most.
  bool ok = (take(s, pos, '-'), digits());
  if (ok && take(s, pos, '.')) ok = digits();
  if (ok && take(s, pos, 'e')) ok = (take(s, pos, '+') || take(s, pos, '-'), digits());
  if (!ok || pos != s.size()) cx.fail("not a real: " + quoted(s));
  double d = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (r.ptr != s.data() + s.size()) cx.fail("not a real: " + quoted(s));
  if (r.ec != std::errc{} || !std::isfinite(d)) cx.fail("real out of range: " + quoted(s));
  return d;
}

// Exactly `n` digits from `s` at `pos`.
std::optional<int32_t> fixedDigits(std::string_view s, size_t& pos, size_t n) {
  if (pos + n > s.size() || !allDigits(s.substr(pos, n))) return std::nullopt;
  int32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + i] - '0');
  pos += n;
  return v;
}

void readDate(std::string_view s, size_t& pos, DateTime& t, const Context& cx) {
  const auto bad = [&]() -> void { cx.fail("not a date: " + quoted(s)); };
  const bool negative = take(s, pos, '-');
  // The year has no fixed length, so its end is found first: 0001 and 32767 are both fine, 202 is
  // too short. The '-' before the month ends the run.
  size_t end = pos;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  if (end - pos < 4) bad();
  int64_t year = 0;
  const auto r = std::from_chars(s.data() + pos, s.data() + end, year);
  // The most negative year has one more unit than the most positive.
  const int64_t most = int64_t{std::numeric_limits<int32_t>::max()} + (negative ? 1 : 0);
  // A year too long for 64 bits shows in the error code, one beyond 32 bits in the comparison.
  // 2147483648 is refused, yet accepted after a minus sign, where the negation in 64 bits then
  // fits the smallest int32_t.
  if (r.ec != std::errc{} || year > most) cx.fail("year out of range: " + quoted(s));
  t.year = static_cast<int32_t>(negative ? -year : year);
  pos = end;
  if (!take(s, pos, '-')) bad();
  const auto month = fixedDigits(s, pos, 2);
  // `!month` asks whether two digits were found, not whether they are zero, so month 00 is
  // accepted, just as the encoder writes it.
  if (!month || !take(s, pos, '-')) bad();
  const auto day = fixedDigits(s, pos, 2);
  if (!day) bad();
  t.month = *month;
  t.day = *day;
}

void readTime(std::string_view s, size_t& pos, DateTime& t, const Context& cx) {
  const auto bad = [&]() -> void { cx.fail("not a time: " + quoted(s)); };
  const auto hour = fixedDigits(s, pos, 2);
  if (!hour || !take(s, pos, ':')) bad();
  const auto minute = fixedDigits(s, pos, 2);
  if (!minute || !take(s, pos, ':')) bad();
  const size_t start = pos;
  if (!fixedDigits(s, pos, 2)) bad();
  if (take(s, pos, '.')) {
    const size_t fraction = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == fraction) bad();
  }
  double second = 0;
  // Whole seconds and fraction are parsed as one number from `start`, not added up from two parts,
  // so the nearest double results and a written second reads back exactly.
  const auto r = std::from_chars(s.data() + start, s.data() + pos, second, std::chars_format::fixed);
  // Many nines after "99." round up to 100, which two digits cannot say.
  if (r.ec != std::errc{} || r.ptr != s.data() + pos || !(second < 100.0)) bad();
  t.hour = *hour;
  t.minute = *minute;
  t.second = second;
  if (take(s, pos, 'L')) {
    t.tz = 1;
  } else if (take(s, pos, 'Z')) {
    t.tz = 100;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool west = s[pos++] == '-';
    const auto hh = fixedDigits(s, pos, 2);
    if (!hh || !take(s, pos, ':')) bad();
    const auto mm = fixedDigits(s, pos, 2);
    if (!mm || *mm % 15 != 0 || *mm >= 60) bad();
    // The inverse of appendTime: -09:30 gives n = 9 * 4 + 2 = 38 and tz 62. The lower limit is 2
    // because 0 and 1 mean unknown and local: -24:45 gives n = 99 and would land on 1. An offset
    // of +00:00 gives 100 and is written back as Z.
    const int32_t n = *hh * 4 + *mm / 15;
    const int32_t tz = west ? 100 - n : 100 + n;
    if (tz < 2 || tz > 255) cx.fail("time zone offset out of range: " + quoted(s));
    t.tz = tz;
  }
}

DateTime decodeDateTime(std::string_view s, FieldType type, const Context& cx) {
  DateTime t;
  size_t pos = 0;
  if (type != FieldType::Time) readDate(s, pos, t, cx);
  if (type == FieldType::DateTime && !take(s, pos, 'T')) cx.fail("not a date and time: " + quoted(s));
  if (type != FieldType::Date) readTime(s, pos, t, cx);
  // The readers stop at the first character they do not know, so this test is what refuses a
  // second Z or a time after a plain date.
  if (pos != s.size()) cx.fail("trailing text after a date or time: " + quoted(s));
  return t;
}

std::vector<uint8_t> decodeBase64(std::string_view s, const Context& cx) {
  if (s.size() == 1 && s[0] == kEscape) return {};
  const auto bad = [&]() -> void { cx.fail("not base64: " + quoted(s)); };
  if (s.size() % 4 != 0) bad();
  const size_t pad = s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  uint32_t acc = 0;
  // The subtraction cannot wrap: a nonzero `pad` means the text is not empty, and its length is a
  // multiple of 4. An '=' elsewhere than in the final padding reaches the character test and
  // fails.
  for (size_t i = 0; i < s.size() - pad; ++i) {
    const char c = s[i];
    uint32_t v = 0;
    if (c >= 'A' && c <= 'Z') v = uint32_t(c - 'A');
    else if (c >= 'a' && c <= 'z') v = uint32_t(c - 'a' + 26);
    else if (c >= '0' && c <= '9') v = uint32_t(c - '0' + 52);
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else bad();
    acc = (acc << 6 | v) & 0xFFFFFF;
    // Full groups of four characters are flushed here. With padding, the last two or three
    // characters remain in the low 12 or 18 bits of `acc` and are handled after the loop.
    if (i % 4 == 3) {
      out.push_back(uint8_t(acc >> 16));
      out.push_back(uint8_t(acc >> 8));
      out.push_back(uint8_t(acc));
    }
  }
  // The unused bits of the last group must be zero: one text per byte string.
  if (pad == 2) {
    // Two characters carry 12 bits, of which 8 are data. "+w==" leaves FB0 and gives FB; "+x=="
    // leaves FB1 and is refused. Older bits above them vanish in the cast to a byte.
    if (acc & 0xF) bad();
    out.push_back(uint8_t(acc >> 4));
  } else if (pad == 1) {
    if (acc & 0x3) bad();
    out.push_back(uint8_t(acc >> 10));
    out.push_back(uint8_t(acc >> 2));
  }
  return out;
}

template <class T, class F>
std::vector<T> decodeList(std::string_view s, F&& element) {
  std::vector<T> out;
  // Must come before the split, which would turn a lone RS into two empty pieces and thus into an
  // error.
  if (s.size() == 1 && s[0] == kRecord) return out;
  const auto pieces = split(s, kRecord);
  out.reserve(pieces.size());
  for (const auto piece : pieces) out.push_back(element(piece));
  return out;
}

Value decodeValue(std::string_view s, const Field& f, const Context& cx) {
  // RS belongs to lists alone, so the scalar types share this one message instead of failing in
  // their own parsers.
  if (!isList(f.type) && s.find(kRecord) != std::string_view::npos)
    cx.fail("a list separator in a value of type " + std::string(kTypeNames[size_t(f.type)]));
  switch (f.type) {
    case FieldType::Integer:
    case FieldType::Integer64: return decodeInteger(s, f.type == FieldType::Integer, cx);
    case FieldType::Real: return decodeReal(s, cx);
    case FieldType::String: return decodeString(s, cx);
    case FieldType::Date:
    case FieldType::Time:
    case FieldType::DateTime: return decodeDateTime(s, f.type, cx);
    case FieldType::Binary: return decodeBase64(s, cx);
    case FieldType::IntegerList:
    case FieldType::Integer64List: {
      const bool is32 = f.type == FieldType::IntegerList;
      return decodeList<int64_t>(s, [&](std::string_view e) {
        if (e.empty()) cx.fail("empty list element");
        return decodeInteger(e, is32, cx);
      });
    }
    case FieldType::RealList:
      return decodeList<double>(s, [&](std::string_view e) {
        if (e.empty()) cx.fail("empty list element");
        return decodeReal(e, cx);
      });
    case FieldType::StringList:
      return decodeList<std::string>(s, [&](std::string_view e) { return decodeString(e, cx); });
  }
  cx.fail("unknown field type");
}

template <size_t N>
std::optional<size_t> lookUp(const std::array<const char*, N>& names, std::string_view s, size_t first) {
  for (size_t i = first; i < N; ++i)
    if (s == names[i]) return i;
  return std::nullopt;
}

// `W` or `W.P`, each a non-negative 32-bit decimal.
std::pair<int32_t, int32_t> decodeSize(std::string_view s, const Context& cx) {
  const size_t dot = s.find('.');
  const std::string_view w = s.substr(0, dot);
  // Without a dot the precision reads as "0". With one, whatever follows it must be digits: "80."
  // leaves an empty precision and "1.2.3" leaves "2.3", and both fail.
  const std::string_view p = dot == std::string_view::npos ? std::string_view{"0"} : s.substr(dot + 1);
  const auto number = [&](std::string_view d) {
    int32_t v = 0;
    const auto r = std::from_chars(d.data(), d.data() + d.size(), v);
    if (!allDigits(d) || r.ec != std::errc{} || r.ptr != d.data() + d.size())
      cx.fail("not a width or precision: " + quoted(s));
    return v;
  };
  return {number(w), number(p)};
}

Field decodeField(std::string_view entry, size_t index) {
  Context cx{"field schema", index, {}};
  if (entry.find('\0') != std::string_view::npos) cx.fail("NUL byte");
  // The last colon, because a name may hold colons unescaped and nothing after the name can.
  // "a:b:Date" is the field a:b of type Date.
  const size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos) cx.fail("no ':' before the type: " + quoted(entry));
  Field f;
  f.name = unescape(entry.substr(0, colon), cx);
  if (f.name.empty()) cx.fail("empty name");
  cx.name = f.name;
  std::string_view rest = entry.substr(colon + 1);
  // The optional parts are peeled off from the right, in the reverse of the order encodeSchema
  // writes them: "String/UUID(36)!" loses '!', then "(36)", then is cut at '/'. A mark in the
  // wrong place, as in "String!(3)", stays attached to the type name, which is then unknown.
  if (rest.ends_with('!')) {
    f.nullable = false;
    rest.remove_suffix(1);
  }
  if (rest.ends_with(')')) {
    const size_t open = rest.find('(');
    if (open == std::string_view::npos) cx.fail("')' without '(': " + quoted(entry));
    // The 2 stands for the two parentheses: "String(80)" has length 10 and `open` 6, which leaves
    // the two characters "80".
    std::tie(f.width, f.precision) = decodeSize(rest.substr(open + 1, rest.size() - open - 2), cx);
    rest = rest.substr(0, open);
  }
  const size_t slash = rest.find('/');
  const auto type = lookUp(kTypeNames, rest.substr(0, slash), 0);
  if (!type) cx.fail("unknown type " + quoted(rest.substr(0, slash)));
  f.type = FieldType(*type);
  if (slash != std::string_view::npos) {
    const auto sub = lookUp(kSubTypeNames, rest.substr(slash + 1), 1);
    if (!sub) cx.fail("unknown subtype " + quoted(rest.substr(slash + 1)));
    f.subtype = SubType(*sub);
    if (!compatible(f.type, f.subtype))
      cx.fail(std::string("subtype ") + kSubTypeNames[*sub] + " does not refine type " + kTypeNames[*type]);
  }
  return f;
}

}  // namespace

std::string encodeSchema(std::span<const Field> fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    const Context cx{"field schema", i, f.name};
    checkField(f, cx);
    if (i > 0) out += kUnit;
    appendEscaped(out, f.name);
    out += ':';
    out += kTypeNames[size_t(f.type)];
    if (f.subtype != SubType::None) {
      out += '/';
      out += kSubTypeNames[size_t(f.subtype)];
    }
    // A precision without a width still needs the width's place, so 0 and 3 are written as
    // "(0.3)". When both are 0 the parentheses are left out, and the decoder's defaults restore
    // them.
    if (f.width != 0 || f.precision != 0) {
      out += '(';
      appendNumber(out, f.width);
      if (f.precision != 0) {
        out += '.';
        appendNumber(out, f.precision);
      }
      out += ')';
    }
    if (!f.nullable) out += '!';
  }
  return out;
}

std::vector<Field> decodeSchema(std::string_view text) {
  std::vector<Field> fields;
  // An empty text is a schema with no fields. Splitting it would give one empty entry, which
  // decodeField refuses for lack of a ':'.
  if (text.empty()) return fields;
  const auto entries = split(text, kUnit);
  fields.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) fields.push_back(decodeField(entries[i], i));
  return fields;
}

std::string encodeValues(std::span<const Field> fields, std::span<const Value> values) {
  if (values.size() != fields.size())
    fail("attribute values: " + std::to_string(values.size()) + " values for " + std::to_string(fields.size()) +
         " fields");
  // Nulls are dropped from the end alone; one in the middle must keep its empty token, or later
  // values would shift to the wrong field. An empty string or list at the end is not a Null and
  // stays, as its marker.
  size_t count = values.size();
  while (count > 0 && std::holds_alternative<Null>(values[count - 1])) --count;
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    const Context cx{"attribute values", i, fields[i].name};
    if (!validType(fields[i].type)) cx.fail("unknown field type");
    if (i > 0) out += kUnit;
    if (!std::holds_alternative<Null>(values[i])) appendValue(out, fields[i], values[i], cx);
  }
  return out;
}

std::vector<Value> decodeValues(std::span<const Field> fields, std::string_view text) {
  // Starts with one Null per field, so the fields after the last token, and those with an empty
  // token, need no further work.
  std::vector<Value> values(fields.size());
  if (text.empty()) return values;
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
    fail("attribute values: NUL byte at offset " + std::to_string(nul));
  const auto tokens = split(text, kUnit);
  // Extra tokens are refused even when they are empty, and this also keeps fields[i] in the loop
  // within bounds.
  if (tokens.size() > fields.size())
    fail("attribute values: " + std::to_string(tokens.size()) + " values for " + std::to_string(fields.size()) +
         " fields");
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Context cx{"attribute values", i, fields[i].name};
    if (!validType(fields[i].type)) cx.fail("unknown field type");
    if (!tokens[i].empty()) values[i] = decodeValue(tokens[i], fields[i], cx);
  }
  return values;
}

}  // namespace kzv::attributes
