// kzvattributes.hpp - a layer's field schema and each object's field values,
// carried in the format's extension records.
//
// A layer that has fields carries one extension record `fields` right after
// its Layer record (before its first object): the schema, in field order.
// Each object that has at least one non-null value carries one extension
// record `values` right after its Object record: the values, in schema
// order. Both are texts without NUL bytes, so that any writer that can write
// an extension record can write them; the encoding is specified in
// docs/attributes.md.
//
// No dependency beyond the standard library: the GDAL driver, the tiler and
// the Python package share this one encoding.
#ifndef KZVATTRIBUTES_HPP
#define KZVATTRIBUTES_HPP

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kzv::attributes {

// Parameters of the two extension records.
inline constexpr std::string_view kSchemaParameter = "fields";
inline constexpr std::string_view kValuesParameter = "values";

// The field types; they match OGR's field types one to one.
enum class FieldType : uint8_t {
  Integer,        // 32-bit
  Integer64,
  Real,
  String,
  Date,
  Time,
  DateTime,
  Binary,
  IntegerList,
  Integer64List,
  RealList,
  StringList,
};

// Refinements of a type; they match OGR's field subtypes.
enum class SubType : uint8_t { None, Boolean, Int16, Float32, Json, Uuid };

struct Field {
  std::string name;  // not empty, no NUL
  FieldType type = FieldType::String;
  SubType subtype = SubType::None;
  int32_t width = 0;      // 0: unspecified
  int32_t precision = 0;  // 0: unspecified
  bool nullable = true;
  friend bool operator==(const Field&, const Field&) = default;
};

// Date, Time and DateTime values. Fields a type does not use stay 0.
// tz follows OGR's flag: 0 unknown, 1 local time, 100 UTC, 100 + n for
// n quarter hours east of UTC (negative n west).
struct DateTime {
  int32_t year = 0;
  int32_t month = 0, day = 0;
  int32_t hour = 0, minute = 0;
  double second = 0.0;  // may carry milliseconds
  int32_t tz = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};

// One field's value; the alternative follows the field's type:
// Integer and Integer64 int64_t, Real double, String std::string (an empty
// string is a value, not a null), Date/Time/DateTime DateTime, Binary
// std::vector<uint8_t>, the lists their vectors. Null for a null or unset
// field.
using Value = std::variant<Null, int64_t, double, std::string, DateTime, std::vector<uint8_t>,
                           std::vector<int64_t>, std::vector<double>, std::vector<std::string>>;

// Thrown by the decoders for a text that is not a valid encoding, and by the
// encoders for a schema or value they cannot carry (an empty or NUL-holding
// field name, a value of the wrong alternative, a string with a NUL).
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string encodeSchema(std::span<const Field> fields);
std::vector<Field> decodeSchema(std::string_view text);

// values.size() must equal fields.size(). Trailing nulls are left out of the
// text; an object whose values are all null needs no record (the result is
// then empty).
std::string encodeValues(std::span<const Field> fields, std::span<const Value> values);
// One value per field; fields the text leaves out are Null.
std::vector<Value> decodeValues(std::span<const Field> fields, std::string_view text);

}  // namespace kzv::attributes

#endif  // KZVATTRIBUTES_HPP
