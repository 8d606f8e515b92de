// The field schema and values texts: every value of every type reads back
// exactly (doubles bit for bit), the texts are pinned byte for byte, and
// malformed texts are refused with kzv::attributes::Error.
#include "kzvattributes.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace ka = kzv::attributes;
using ka::DateTime;
using ka::Field;
using ka::FieldType;
using ka::Null;
using ka::SubType;
using ka::Value;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Makes a double from its exact bit pattern, the way to write a NaN with a chosen sign and
// payload.
double bits(uint64_t b) { return std::bit_cast<double>(b); }

// Equality that tells doubles apart by their bits (-0.0 from 0.0, NaN payloads).
bool sameDouble(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }
// The index test comes first because std::get on `b` throws if the two hold different
// alternatives. Doubles and lists of doubles are compared by bits, as plain == would call a NaN
// unequal to itself and -0.0 equal to 0.0. The other alternatives can use the variant's own ==.
bool same(const Value& a, const Value& b) {
  if (a.index() != b.index()) return false;
  if (const auto* d = std::get_if<double>(&a)) return sameDouble(*d, std::get<double>(b));
  if (const auto* l = std::get_if<std::vector<double>>(&a)) {
    const auto& m = std::get<std::vector<double>>(b);
    if (l->size() != m.size()) return false;
    for (size_t i = 0; i < l->size(); ++i)
      if (!sameDouble((*l)[i], m[i])) return false;
    return true;
  }
  return a == b;
}

// The name is a fixed "f", as the values text does not contain it; it shows up in error messages
// alone. Width, precision and nullability play no part in how a value is encoded.
Field field(FieldType type, SubType sub = SubType::None) { return Field{"f", type, sub, 0, 0, true}; }

// These helpers leave the members a type does not use at 0. That matters for the comparison after
// decoding, because decodeDateTime starts from a zeroed DateTime and fills in just the parts the
// type has.
DateTime date(int32_t y, int32_t mo, int32_t d) { return DateTime{y, mo, d, 0, 0, 0.0, 0}; }
DateTime timeOfDay(int32_t h, int32_t mi, double s, int32_t tz = 0) { return DateTime{0, 0, 0, h, mi, s, tz}; }
DateTime stamp(int32_t y, int32_t mo, int32_t d, int32_t h, int32_t mi, double s, int32_t tz) {
  return DateTime{y, mo, d, h, mi, s, tz};
}

// One value of one field, its text, byte for byte.
struct ValueCase {
  const char* name;
  Field field;
  Value value;
  std::string text;
};

// Literals are split after some escapes, as in "\x1F" "b", because a \x escape swallows every hex
// digit that follows; unsplit, the b would become part of the number. The table serves two tests:
// the one that pins the texts, and the one that edits them at random. A case added here is covered
// by both.
const ValueCase kValues[] = {
    {"integer zero", field(FieldType::Integer), int64_t{0}, "0"},
    {"integer min", field(FieldType::Integer), int64_t{-2147483648}, "-2147483648"},
    {"integer max", field(FieldType::Integer), int64_t{2147483647}, "2147483647"},
    {"boolean", field(FieldType::Integer, SubType::Boolean), int64_t{1}, "1"},
    {"integer64 min", field(FieldType::Integer64), std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
    {"integer64 max", field(FieldType::Integer64), std::numeric_limits<int64_t>::max(), "9223372036854775807"},
    {"real", field(FieldType::Real), 0.1, "0.1"},
    {"real negative zero", field(FieldType::Real), -0.0, "-0"},
    {"real large", field(FieldType::Real), 1e300, "1e+300"},
    {"real max", field(FieldType::Real), std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    {"real subnormal", field(FieldType::Real), std::numeric_limits<double>::denorm_min(), "5e-324"},
    {"real integral", field(FieldType::Real), 1234567.0, "1234567"},
    {"real infinity", field(FieldType::Real), kInf, "inf"},
    {"real minus infinity", field(FieldType::Real), -kInf, "-inf"},
    {"real nan", field(FieldType::Real), bits(0x7FF8000000000000), "nan"},
    {"real negative nan", field(FieldType::Real), bits(0xFFF8000000000000), "-nan"},
    {"real nan payload", field(FieldType::Real), bits(0x7FF0000000000001), "nan(7ff0000000000001)"},
    {"float32", field(FieldType::Real, SubType::Float32), double(0.1f), "0.10000000149011612"},
    {"string", field(FieldType::String), std::string("Côte d'Ivoire"), "Côte d'Ivoire"},
    {"string empty", field(FieldType::String), std::string(), "\x1B"},
    {"string separators", field(FieldType::String), std::string("a\x1F" "b\x1E" "c\x1B" "d"),
     "a\x1B_b\x1B^c\x1B[d"},
    {"string lone escape", field(FieldType::String), std::string("\x1B"), "\x1B["},
    {"string caret text", field(FieldType::String), std::string("[^_]"), "[^_]"},
    {"string not utf8", field(FieldType::String), std::string("\xFF\xFE"), "\xFF\xFE"},
    {"json", field(FieldType::String, SubType::Json), std::string("{\"a\":[1]}"), "{\"a\":[1]}"},
    {"date", field(FieldType::Date), date(2024, 2, 29), "2024-02-29"},
    {"date year 1", field(FieldType::Date), date(1, 1, 1), "0001-01-01"},
    {"date year negative", field(FieldType::Date), date(-44, 3, 15), "-0044-03-15"},
    {"date year large", field(FieldType::Date), date(32767, 12, 31), "32767-12-31"},
    {"date year min", field(FieldType::Date), date(std::numeric_limits<int32_t>::min(), 1, 1),
     "-2147483648-01-01"},
    {"time", field(FieldType::Time), timeOfDay(23, 59, 59.0), "23:59:59"},
    {"time milliseconds", field(FieldType::Time), timeOfDay(7, 5, 3.25), "07:05:03.25"},
    {"time tenth", field(FieldType::Time), timeOfDay(0, 0, 0.1), "00:00:00.1"},
    {"time utc", field(FieldType::Time), timeOfDay(12, 0, 0.0, 100), "12:00:00Z"},
    {"datetime unknown zone", field(FieldType::DateTime), stamp(2020, 1, 2, 3, 4, 5.5, 0), "2020-01-02T03:04:05.5"},
    {"datetime local", field(FieldType::DateTime), stamp(2020, 1, 2, 3, 4, 5.0, 1), "2020-01-02T03:04:05L"},
    {"datetime utc", field(FieldType::DateTime), stamp(2020, 1, 2, 3, 4, 5.0, 100), "2020-01-02T03:04:05Z"},
    {"datetime east", field(FieldType::DateTime), stamp(2020, 1, 2, 3, 4, 5.0, 100 + 22), "2020-01-02T03:04:05+05:30"},
    {"datetime west", field(FieldType::DateTime), stamp(2020, 1, 2, 3, 4, 5.0, 100 - 38), "2020-01-02T03:04:05-09:30"},
    {"datetime zone min", field(FieldType::DateTime), stamp(2020, 1, 2, 3, 4, 5.0, 2), "2020-01-02T03:04:05-24:30"},
    {"datetime zone max", field(FieldType::DateTime), stamp(2020, 1, 2, 3, 4, 5.0, 255), "2020-01-02T03:04:05+38:45"},
    {"datetime leap second", field(FieldType::DateTime), stamp(2016, 12, 31, 23, 59, 60.0, 100),
     "2016-12-31T23:59:60Z"},
    {"binary", field(FieldType::Binary), std::vector<uint8_t>{0x00, 0x1B, 0xFF}, "ABv/"},
    {"binary one byte", field(FieldType::Binary), std::vector<uint8_t>{0xFB}, "+w=="},
    {"binary two bytes", field(FieldType::Binary), std::vector<uint8_t>{0x1E, 0x1F}, "Hh8="},
    {"binary empty", field(FieldType::Binary), std::vector<uint8_t>{}, "\x1B"},
    {"integer list", field(FieldType::IntegerList), std::vector<int64_t>{1, -2, 3}, "1\x1E-2\x1E" "3"},
    {"integer list empty", field(FieldType::IntegerList), std::vector<int64_t>{}, "\x1E"},
    {"integer list one", field(FieldType::IntegerList), std::vector<int64_t>{7}, "7"},
    {"integer64 list", field(FieldType::Integer64List), std::vector<int64_t>{int64_t{1} << 40}, "1099511627776"},
    {"real list", field(FieldType::RealList), std::vector<double>{-0.0, kInf, 2.5}, "-0\x1Einf\x1E" "2.5"},
    {"real list empty", field(FieldType::RealList), std::vector<double>{}, "\x1E"},
    {"string list", field(FieldType::StringList), std::vector<std::string>{"a", "b\x1E"}, "a\x1E" "b\x1B^"},
    {"string list empty", field(FieldType::StringList), std::vector<std::string>{}, "\x1E"},
    {"string list one empty", field(FieldType::StringList), std::vector<std::string>{""}, "\x1B"},
    {"string list two empty", field(FieldType::StringList), std::vector<std::string>{"", ""}, "\x1B\x1E\x1B"},
    {"string list lone separator", field(FieldType::StringList), std::vector<std::string>{"\x1E"}, "\x1B^"},
};

TEST(AttributeValues, EveryTypeReadsBackExactlyFromItsPinnedText) {
  for (const auto& c : kValues) {
    SCOPED_TRACE(c.name);
    // One field and one value per case, so the text is a single token without a US, and what is
    // compared is the value's own encoding.
    const std::vector<Field> fields{c.field};
    const std::vector<Value> values{c.value};
    const std::string text = ka::encodeValues(fields, values);
    EXPECT_EQ(text, c.text);
    const auto back = ka::decodeValues(fields, text);
    // ASSERT rather than EXPECT, because back[0] below must not be touched if the vector is empty.
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(same(back[0], c.value));
  }
}

// Several fields: nulls in the middle are empty tokens, trailing ones are left
// out, and an object without values has an empty text.
TEST(AttributeValues, NullsAreEmptyTokensAndTrailingOnesAreLeftOut) {
  // Four fields, so that a null can stand first, in the middle and last. The last field is a list,
  // whose empty form must stay distinct from a null at the end of the text.
  const std::vector<Field> fields{{"n", FieldType::Integer}, {"s", FieldType::String},
                                  {"r", FieldType::Real},    {"l", FieldType::StringList}};
  struct Case {
    std::vector<Value> values;
    std::string text;
  };
  // The third case puts an empty string after a null: US, then ESC. The fourth reaches its empty
  // list through three empty tokens, so it has three US bytes and a closing RS. The first two end
  // in nulls, which leave no trace in the text.
  const Case cases[] = {
      {{Null{}, Null{}, Null{}, Null{}}, ""},
      {{int64_t{5}, Null{}, Null{}, Null{}}, "5"},
      {{Null{}, std::string(), Null{}, Null{}}, "\x1F\x1B"},
      {{Null{}, Null{}, Null{}, std::vector<std::string>{}}, "\x1F\x1F\x1F\x1E"},
      {{int64_t{-1}, std::string("x"), 2.0, std::vector<std::string>{"p", "q"}}, "-1\x1Fx\x1F" "2\x1Fp\x1Eq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(ka::encodeValues(fields, c.values), c.text);
    const auto back = ka::decodeValues(fields, c.text);
    // The decoder must give one value per field even when the text names fewer: "5" comes back as
    // the integer and three Nulls.
    ASSERT_EQ(back.size(), c.values.size());
    for (size_t i = 0; i < back.size(); ++i) EXPECT_TRUE(same(back[i], c.values[i])) << i;
  }
}

TEST(AttributeValues, MalformedTextsAreRefused) {
  struct Case {
    const char* name;
    Field field;
    std::string text;
  };
  // Several neighbours fail for different reasons. The year 2147483648 parses but exceeds 32 bits,
  // while 400 nines overflow the 64-bit parse itself. The offset -24:45 is 99 quarter hours, which
  // would give tz 1, the mark for local time. "+x==" is "+w==" with an unused bit set, and
  // "nan(3ff0000000000000)" spells the bits of 1.0.
  const Case cases[] = {
      {"integer with letters", field(FieldType::Integer), "12x"},
      {"integer with plus", field(FieldType::Integer), "+1"},
      {"integer lone minus", field(FieldType::Integer), "-"},
      {"integer with space", field(FieldType::Integer), " 1"},
      {"integer above 32 bits", field(FieldType::Integer), "2147483648"},
      {"integer below 32 bits", field(FieldType::Integer), "-2147483649"},
      {"integer64 above 64 bits", field(FieldType::Integer64), "9223372036854775808"},
      {"integer as real", field(FieldType::Integer64), "1.0"},
      {"real word", field(FieldType::Real), "abc"},
      {"real infinity spelled out", field(FieldType::Real), "infinity"},
      {"real capital nan", field(FieldType::Real), "NaN"},
      {"real hex", field(FieldType::Real), "0x1p3"},
      {"real with plus", field(FieldType::Real), "+1"},
      {"real overflow", field(FieldType::Real), "1e999"},
      {"real nan of non nan bits", field(FieldType::Real), "nan(3ff0000000000000)"},
      {"real nan short payload", field(FieldType::Real), "nan(7ff1)"},
      {"real trailing text", field(FieldType::Real), "1.5e"},
      {"real without integer part", field(FieldType::Real), ".5"},
      {"real without fraction digits", field(FieldType::Real), "5."},
      {"real capital exponent", field(FieldType::Real), "1E5"},
      {"real list empty element", field(FieldType::RealList), "1\x1E\x1E" "2"},
      {"integer list trailing separator", field(FieldType::IntegerList), "1\x1E"},
      {"list separator in a scalar", field(FieldType::String), "a\x1E" "b"},
      {"escape at the end", field(FieldType::String), "a\x1B"},
      {"unknown escape", field(FieldType::String), "a\x1Bx"},
      {"NUL in a string", field(FieldType::String), std::string("a\0b", 3)},
      {"string list empty element", field(FieldType::StringList), "a\x1E"},
      {"date short year", field(FieldType::Date), "202-01-01"},
      {"date one digit month", field(FieldType::Date), "2020-1-01"},
      {"date with time", field(FieldType::Date), "2020-01-01T00:00:00"},
      {"date year overflow", field(FieldType::Date), "2147483648-01-01"},
      {"date year huge", field(FieldType::Date), std::string(400, '9') + "-01-01"},
      {"time without seconds", field(FieldType::Time), "12:00"},
      {"time empty fraction", field(FieldType::Time), "12:00:00."},
      {"time exponent", field(FieldType::Time), "12:00:01e1"},
      {"time bad zone minutes", field(FieldType::Time), "12:00:00+01:20"},
      {"time zone out of range", field(FieldType::Time), "12:00:00-24:45"},
      {"time unknown zone letter", field(FieldType::Time), "12:00:00Q"},
      {"datetime without T", field(FieldType::DateTime), "2020-01-01 00:00:00"},
      {"datetime trailing", field(FieldType::DateTime), "2020-01-01T00:00:00ZZ"},
      {"second rounding to 100", field(FieldType::Time), "00:00:99.99999999999999999999"},
      {"base64 bad length", field(FieldType::Binary), "AAA"},
      {"base64 bad character", field(FieldType::Binary), "AA*A"},
      {"base64 stray bits", field(FieldType::Binary), "+x=="},
      {"base64 inner padding", field(FieldType::Binary), "A=AA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Field> fields{c.field};
    EXPECT_THROW(ka::decodeValues(fields, c.text), ka::Error);
  }
  // More values than fields.
  const std::vector<Field> one{field(FieldType::Integer)};
  // Two tokens for one field fail whatever they hold; the second text has two empty ones, so even
  // a surplus null is refused.
  EXPECT_THROW(ka::decodeValues(one, "1\x1F" "2"), ka::Error);
  EXPECT_THROW(ka::decodeValues(one, "\x1F"), ka::Error);
}

// A text one to three bytes away from `text`: bytes inserted, replaced or
// removed, the new ones among those the grammar gives a meaning to, NUL and a
// non-ASCII byte.
std::string edited(std::string text, std::mt19937& rng) {
  // The NUL is appended on its own because a string built from a literal stops at the first NUL.
  // The other bytes are separators, escape letters, signs, digits and letters from the special
  // spellings, so that many edits come close to a valid text instead of failing at once.
  static const std::string kBytes = std::string("\x1B\x1E\x1F[^_-+.:0159eEnaifTLZ=A/()!\xFF") + '\0';
  for (int edits = 1 + int(rng() % 3); edits > 0; --edits) {
    // The position may be one past the end, where an insertion appends. Replacing or erasing there
    // has no target, which is why those two cases test `at` first. It also keeps the modulus above
    // zero when the text has become empty.
    const size_t at = rng() % (text.size() + 1);
    // Taking remainders of the raw generator keeps runs repeatable: the standard fixes the output
    // of mt19937 for a given seed, but not the algorithms of its distributions.
    const char byte = kBytes[rng() % kBytes.size()];
    switch (rng() % 3) {
      case 0: text.insert(at, 1, byte); break;
      case 1: if (at < text.size()) text[at] = byte; break;
      default: if (at < text.size()) text.erase(at, 1);
    }
  }
  return text;
}

// Edited texts are either refused with Error or read as values that write and
// read back the same.
TEST(AttributeValues, EditedTextsAreRefusedOrReadBackStably) {
  std::mt19937 rng(20);
  for (const auto& c : kValues) {
    SCOPED_TRACE(c.name);
    // A second field with the value "x" follows the one under test, so an edit can also hit the
    // separator between them, move bytes across it, or add a third token, which is refused.
    const std::vector<Field> fields{c.field, field(FieldType::String)};
    for (int round = 0; round < 300; ++round) {
      const std::string text = edited(c.text + "\x1F" + "x", rng);
      std::vector<Value> values;
      // The try block covers the first decode alone. Another exception type, or an Error thrown
      // later by the encoder, escapes from it and fails the test.
      try {
        values = ka::decodeValues(fields, text);
      } catch (const ka::Error&) {
        continue;
      }
      SCOPED_TRACE(testing::PrintToString(text));
      // Values are compared, not texts, because an accepted text need not be the one the encoder
      // writes: "01" reads as 1 and comes back as "1". This also checks that the encoder accepts
      // whatever the decoder let through.
      const auto again = ka::decodeValues(fields, ka::encodeValues(fields, values));
      ASSERT_EQ(again.size(), values.size());
      for (size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(same(again[i], values[i])) << i;
    }
  }
}

TEST(AttributeValues, ErrorsNameTheFieldAndQuoteTheText) {
  const std::vector<Field> fields{{"a", FieldType::Integer}, {"pop_est", FieldType::Integer64}};
  // A try block instead of EXPECT_THROW, since the message itself is checked. FAIL returns from
  // the test when nothing is thrown.
  try {
    ka::decodeValues(fields, "1\x1F" "12\x01x");
    FAIL() << "no error";
  } catch (const ka::Error& e) {
    // The field number counts from 1, so index 1 is shown as field 2. The byte 0x01 must appear as
    // the four characters \x01, hence the doubled backslash in the literal.
    EXPECT_STREQ(e.what(), "attribute values: field 2 \"pop_est\": not an integer: \"12\\x01x\"");
  }
}

TEST(AttributeValues, ValuesTheEncodingCannotCarryAreRefused) {
  struct Case {
    const char* name;
    Field field;
    Value value;
  };
  // Limits are tested at their edge where that is possible: 1 << 31 is one above the largest
  // 32-bit integer, second 100.0 and zone 256 are the first values out of range. The second -0.0
  // compares equal to a valid 0.0, and a NaN is neither below nor above a limit, so each needs the
  // encoder's special care.
  const Case cases[] = {
      {"wrong alternative", field(FieldType::Integer), 1.5},
      {"string for a list", field(FieldType::StringList), std::string("a")},
      {"integer beyond 32 bits", field(FieldType::Integer), int64_t{1} << 31},
      {"list element beyond 32 bits", field(FieldType::IntegerList), std::vector<int64_t>{1, int64_t{1} << 33}},
      {"NUL in a string", field(FieldType::String), std::string("a\0b", 3)},
      {"NUL in a list element", field(FieldType::StringList), std::vector<std::string>{std::string(1, '\0')}},
      {"month beyond two digits", field(FieldType::Date), date(2020, 100, 1)},
      {"negative day", field(FieldType::Date), date(2020, 1, -1)},
      {"negative second", field(FieldType::Time), timeOfDay(1, 1, -0.0)},
      {"second of 100", field(FieldType::Time), timeOfDay(1, 1, 100.0)},
      {"nan second", field(FieldType::Time), timeOfDay(1, 1, std::nan(""))},
      {"time zone 256", field(FieldType::DateTime), stamp(2020, 1, 1, 0, 0, 0.0, 256)},
      {"negative time zone", field(FieldType::DateTime), stamp(2020, 1, 1, 0, 0, 0.0, -1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Field> fields{c.field};
    const std::vector<Value> values{c.value};
    EXPECT_THROW(ka::encodeValues(fields, values), ka::Error);
  }
  const std::vector<Field> fields{field(FieldType::Integer)};
  // The counts differ here, one field and no value. A missing value is not taken as a null: the
  // caller must pass Null explicitly.
  EXPECT_THROW(ka::encodeValues(fields, std::vector<Value>{}), ka::Error);  // one value per field
}

TEST(FieldSchema, ReadsBackFromItsPinnedText) {
  // Names are chosen to collide with the syntax. "a:b" has the type separator inside, and "(x)!"
  // ends like a size with a not-null mark; neither is escaped, since the decoder cuts at the last
  // ':' and looks for suffixes after it. "ratio" has a precision but no width, and so is written
  // (0.3).
  const std::vector<Field> fields{
      {"name", FieldType::String, SubType::None, 80, 0, true},
      {"pop_est", FieldType::Real, SubType::None, 24, 15, true},
      {"id", FieldType::Integer64, SubType::None, 0, 0, false},
      {"flag", FieldType::Integer, SubType::Boolean, 0, 0, true},
      {"ratio", FieldType::RealList, SubType::Float32, 0, 3, true},
      {"a:b\x1F" "c\x1B", FieldType::StringList, SubType::None, 0, 0, true},
      {"(x)!", FieldType::Date},
      {"t", FieldType::Time},
      {"u", FieldType::String, SubType::Uuid, 36, 0, false},
      {"j", FieldType::String, SubType::Json},
      {"s", FieldType::IntegerList, SubType::Int16},
      {"w", FieldType::DateTime},
      {"b", FieldType::Binary},
      {"l", FieldType::Integer64List},
  };
  const std::string text = ka::encodeSchema(fields);
  EXPECT_EQ(text,
            "name:String(80)\x1Fpop_est:Real(24.15)\x1Fid:Integer64!\x1F"
            "flag:Integer/Boolean\x1Fratio:RealList/Float32(0.3)\x1F"
            "a:b\x1B_c\x1B[:StringList\x1F(x)!:Date\x1Ft:Time\x1Fu:String/UUID(36)!\x1Fj:String/JSON\x1F"
            "s:IntegerList/Int16\x1Fw:DateTime\x1F" "b:Binary\x1Fl:Integer64List");
  // Uses the defaulted == of Field, so name, type, subtype, width, precision and nullability must
  // all come back.
  EXPECT_EQ(ka::decodeSchema(text), fields);
  EXPECT_EQ(ka::encodeSchema({}), "");
  EXPECT_TRUE(ka::decodeSchema("").empty());
}

TEST(FieldSchema, MalformedTextsAreRefused) {
  // A type name is matched whole, so what is left over from a misplaced mark makes it unknown:
  // "String(3" and "String!" are looked up as they stand. The case with a NUL gives its length, 9,
  // because the literal would otherwise end after the first letter.
  const std::string cases[] = {
      "name",                    // no type
      ":String",                 // empty name
      "a:Str",                   // unknown type
      "a:string",                // type names are case-sensitive
      "a:String/Boolean",        // subtype of another type
      "a:Integer/Nothing",       // unknown subtype
      "a:Integer/",              // empty subtype
      "a:String()",              // empty size
      "a:String(-1)",            // negative width
      "a:String(1.2.3)",         // two dots
      "a:String(99999999999)",   // width beyond 32 bits
      "a:String(3",              // unclosed
      "a:String3)",              // unopened
      "a:String!(3)",            // not-null mark before the size
      "a:String\x1F",            // empty entry after a separator
      "a\x1E:String",            // list separator in a name
      "a\x1B:String",            // escape before the type separator
      std::string("a\0:String", 9),  // NUL
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_THROW(ka::decodeSchema(text), ka::Error);
  }
}

TEST(FieldSchema, EditedTextsAreRefusedOrReadBackStably) {
  std::mt19937 rng(20);
  // The base text holds each optional part at least once: a width, a width with a precision, a
  // zero width, a not-null mark, two subtypes and an escaped US in a name. Edits can therefore
  // break or join any of them.
  const std::string base = "name:String(80)\x1Fpop_est:Real(24.15)\x1Fid:Integer64!\x1F"
                           "a\x1B_:Integer/Boolean\x1Fr:RealList/Float32(0.3)";
  for (int round = 0; round < 3000; ++round) {
    const std::string text = edited(base, rng);
    std::vector<Field> fields;
    try {
      fields = ka::decodeSchema(text);
    } catch (const ka::Error&) {
      continue;
    }
    SCOPED_TRACE(testing::PrintToString(text));
    // The first decode may accept spellings the encoder does not use, such as a size of (0), which
    // comes back as no size. So the fields must match after a round trip, while the texts may
    // differ.
    EXPECT_EQ(ka::decodeSchema(ka::encodeSchema(fields)), fields);
  }
}

TEST(FieldSchema, FieldsTheEncodingCannotCarryAreRefused) {
  // The casts FieldType(200) and SubType(9) are well defined, as both enums have uint8_t as their
  // underlying type. They check that such numbers end in an Error before anything indexes the name
  // tables with them.
  const Field cases[] = {
      {"", FieldType::String},
      {std::string("a\0b", 3), FieldType::String},
      {"a", FieldType::String, SubType::Boolean},
      {"a", FieldType::Integer, SubType::None, -1, 0, true},
      {"a", FieldType::Integer, SubType::None, 0, -1, true},
      {"a", FieldType(200)},
      {"a", FieldType::Integer, SubType(9)},
  };
  for (const auto& f : cases) {
    SCOPED_TRACE(testing::PrintToString(f.name));
    // Each field is encoded in a schema of its own, so a refusal can come from that field alone.
    EXPECT_THROW(ka::encodeSchema(std::vector<Field>{f}), ka::Error);
  }
}

}  // namespace
