// ogrkzvfields.cpp - OGR fields to and from the attribute records' schema
// and values.
#include "ogrkzvfields.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <string>

namespace kzv::ogr {
namespace {

namespace ka = kzv::attributes;

// The wide string kinds fold into the plain ones, so a schema does not tell them apart and
// ogrTypeOf gives OFTString or OFTStringList for them. A type outside the cases ends in the throw,
// which also stops valueOf before it reads such a field.
ka::FieldType typeOf(OGRFieldType t) {
  switch (t) {
    case OFTInteger: return ka::FieldType::Integer;
    case OFTInteger64: return ka::FieldType::Integer64;
    case OFTReal: return ka::FieldType::Real;
    case OFTString:
    case OFTWideString: return ka::FieldType::String;
    case OFTDate: return ka::FieldType::Date;
    case OFTTime: return ka::FieldType::Time;
    case OFTDateTime: return ka::FieldType::DateTime;
    case OFTBinary: return ka::FieldType::Binary;
    case OFTIntegerList: return ka::FieldType::IntegerList;
    case OFTInteger64List: return ka::FieldType::Integer64List;
    case OFTRealList: return ka::FieldType::RealList;
    case OFTStringList:
    case OFTWideStringList: return ka::FieldType::StringList;
  }
  throw ka::Error("unknown OGR field type " + std::to_string(int(t)));
}

// Inverse of typeOf except for the wide kinds. A value outside the enumeration throws instead of
// falling back to a string, since the values that follow are checked against the type chosen here.
OGRFieldType ogrTypeOf(ka::FieldType t) {
  switch (t) {
    case ka::FieldType::Integer: return OFTInteger;
    case ka::FieldType::Integer64: return OFTInteger64;
    case ka::FieldType::Real: return OFTReal;
    case ka::FieldType::String: return OFTString;
    case ka::FieldType::Date: return OFTDate;
    case ka::FieldType::Time: return OFTTime;
    case ka::FieldType::DateTime: return OFTDateTime;
    case ka::FieldType::Binary: return OFTBinary;
    case ka::FieldType::IntegerList: return OFTIntegerList;
    case ka::FieldType::Integer64List: return OFTInteger64List;
    case ka::FieldType::RealList: return OFTRealList;
    case ka::FieldType::StringList: return OFTStringList;
  }
  throw ka::Error("unknown field type " + std::to_string(int(t)));
}

ka::SubType subTypeOf(OGRFieldSubType s) {
  switch (s) {
    case OFSTNone: return ka::SubType::None;
    case OFSTBoolean: return ka::SubType::Boolean;
    case OFSTInt16: return ka::SubType::Int16;
    case OFSTFloat32: return ka::SubType::Float32;
    case OFSTJSON: return ka::SubType::Json;
    case OFSTUUID: return ka::SubType::Uuid;
  }
  return ka::SubType::None;  // a later OGR's refinement: the plain type still holds the values
}

// Stricter than subTypeOf: an unknown subtype coming from OGR is dropped, but one in a schema is
// an error.
OGRFieldSubType ogrSubTypeOf(ka::SubType s) {
  switch (s) {
    case ka::SubType::None: return OFSTNone;
    case ka::SubType::Boolean: return OFSTBoolean;
    case ka::SubType::Int16: return OFSTInt16;
    case ka::SubType::Float32: return OFSTFloat32;
    case ka::SubType::Json: return OFSTJSON;
    case ka::SubType::Uuid: return OFSTUUID;
  }
  throw ka::Error("unknown field subtype " + std::to_string(int(s)));
}

// OGR's seconds are single precision: the double of the shortest decimal
// that reads back to the same float, when it does (it keeps the text short),
// else the float's own double.
double secondOf(float s) {
  std::array<char, 64> buf{};
  // The shortest text for 12.345f is "12.345", which parses to the double 12.345; widening the
  // float directly would give about 12.345000267 and a longer text. A tiny float may need more
  // than 64 characters in fixed notation; w.ec then reports it and the exact double is used.
  const auto w = std::to_chars(buf.data(), buf.data() + buf.size(), s, std::chars_format::fixed);
  double d = 0;
  const auto r = std::from_chars(buf.data(), w.ptr, d, std::chars_format::fixed);
  const double exact = double(s) + 0.0;  // + 0.0: no negative zero
  // Written as a negated range so that NaN, for which both comparisons are false, also takes the
  // exact path.
  if (w.ec != std::errc{} || r.ec != std::errc{} || !(d >= 0.0 && d < 100.0)) return exact;
  // The cast back proves that the short decimal loses nothing. Adding 0.0 turns a -0.0, which
  // passes the range test above, into 0.0.
  return static_cast<float>(d) == s ? d + 0.0 : exact;
}

// Reads field i as the alternative that setValue expects for the same type. The index must already
// be valid, which valuesOf checks.
ka::Value valueOf(const OGRFeature& f, int i) {
  // Unset and null fields both become Null, and setValue restores both as null, so the difference
  // between them is not kept.
  if (!f.IsFieldSetAndNotNull(i)) return ka::Null{};
  const OGRFieldDefn& defn = *f.GetFieldDefnRef(i);
  switch (typeOf(defn.GetType())) {
    case ka::FieldType::Integer: return int64_t{f.GetFieldAsInteger(i)};
    case ka::FieldType::Integer64: return int64_t{f.GetFieldAsInteger64(i)};
    case ka::FieldType::Real: return f.GetFieldAsDouble(i);
    case ka::FieldType::String: return std::string(f.GetFieldAsString(i));
    case ka::FieldType::Date:
    case ka::FieldType::Time:
    case ka::FieldType::DateTime: {
      int y = 0, mo = 0, d = 0, h = 0, mi = 0, tz = 0;
      float s = 0;
      f.GetFieldAsDateTime(i, &y, &mo, &d, &h, &mi, &s, &tz);
      ka::DateTime t;
      t.tz = tz;
      // A time keeps the date parts that ka::DateTime starts with, and a date keeps its time
      // parts, so whatever OGR reports for the unused half does not reach the record.
      if (defn.GetType() != OFTTime) {
        t.year = y;
        t.month = mo;
        t.day = d;
      }
      if (defn.GetType() != OFTDate) {
        t.hour = h;
        t.minute = mi;
        t.second = secondOf(s);
      } else {
        // A plain date carries no zone, so the flag copied above is cleared again.
        t.tz = 0;
      }
      return t;
    }
    case ka::FieldType::Binary: {
      int n = 0;
      const GByte* p = f.GetFieldAsBinary(i, &n);
      // A set but empty field gives an empty vector, not Null; the same holds for the lists below.
      // The test also avoids building a vector from a null pointer.
      return p && n > 0 ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>{};
    }
    case ka::FieldType::IntegerList: {
      int n = 0;
      const int* p = f.GetFieldAsIntegerList(i, &n);
      return p && n > 0 ? std::vector<int64_t>(p, p + n) : std::vector<int64_t>{};
    }
    case ka::FieldType::Integer64List: {
      int n = 0;
      const GIntBig* p = f.GetFieldAsInteger64List(i, &n);
      return p && n > 0 ? std::vector<int64_t>(p, p + n) : std::vector<int64_t>{};
    }
    case ka::FieldType::RealList: {
      int n = 0;
      const double* p = f.GetFieldAsDoubleList(i, &n);
      return p && n > 0 ? std::vector<double>(p, p + n) : std::vector<double>{};
    }
    case ka::FieldType::StringList: {
      std::vector<std::string> out;
      // OGR ends the list with a null pointer; a null list leaves the result empty.
      if (char** p = f.GetFieldAsStringList(i))
        for (; *p; ++p) out.emplace_back(*p);
      return out;
    }
  }
  return ka::Null{};
}

[[noreturn]] void refuse(const OGRFieldDefn& defn, const std::string& message) {
  throw ka::Error(std::string("field \"") + defn.GetNameRef() + "\": " + message);
}

// OGR takes element counts as int, so a larger size is refused before the narrowing cast could
// change it.
int countOf(const OGRFieldDefn& defn, size_t n) {
  if (n > size_t{INT_MAX}) refuse(defn, "a list of " + std::to_string(n) + " elements is more than OGR holds");
  return static_cast<int>(n);
}

// Chooses by the alternative the value holds, then requires the field's type to match it, so OGR
// never converts silently: an integer for a Real field is refused, not widened. Every check comes
// before the SetField call of its branch, so a refused value leaves field i as it was.
void setValue(OGRFeature& f, int i, const ka::Value& value) {
  const OGRFieldDefn& defn = *f.GetFieldDefnRef(i);
  const OGRFieldType type = defn.GetType();
  // Always throws, through refuse, so the SetField calls after a failed type check are not
  // reached.
  const auto wrong = [&]() -> void { refuse(defn, std::string("a value that is not a ") + OGRFieldDefn::GetFieldTypeName(type)); };
  if (std::holds_alternative<ka::Null>(value)) {
    f.SetFieldNull(i);
  } else if (const auto* v = std::get_if<int64_t>(&value)) {
    if (type == OFTInteger) {
      // For example, 3000000000 fits the int64_t of the record but not an Integer field, and is
      // refused rather than wrapped.
      if (*v < INT_MIN || *v > INT_MAX) refuse(defn, std::to_string(*v) + " is beyond 32 bits");
      f.SetField(i, static_cast<int>(*v));
    } else if (type == OFTInteger64) {
      f.SetField(i, static_cast<GIntBig>(*v));
    } else {
      wrong();
    }
  } else if (const auto* d = std::get_if<double>(&value)) {
    if (type != OFTReal) wrong();
    f.SetField(i, *d);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    if (type != OFTString && type != OFTWideString) wrong();
    f.SetField(i, s->c_str());
  } else if (const auto* t = std::get_if<ka::DateTime>(&value)) {
    if (type != OFTDate && type != OFTTime && type != OFTDateTime) wrong();
    // The limits here and below are those of OGR's storage, a 16-bit year and one byte for each
    // other whole part, not those of the calendar. The seconds test is negated so that NaN is
    // refused too.
    if (t->year < -32768 || t->year > 32767) refuse(defn, "year " + std::to_string(t->year) + " is beyond -32768 to 32767");
    if (t->month < 0 || t->month > 255 || t->day < 0 || t->day > 255 || t->hour < 0 || t->hour > 255 ||
        t->minute < 0 || t->minute > 255 || t->tz < 0 || t->tz > 255 || !(t->second >= 0.0 && t->second < 256.0))
      refuse(defn, "a date or time part beyond what OGR holds");
    // The cast undoes secondOf: the double 12.345 becomes the same float it was made from.
    f.SetField(i, t->year, t->month, t->day, t->hour, t->minute, static_cast<float>(t->second), t->tz);
  } else if (const auto* b = std::get_if<std::vector<uint8_t>>(&value)) {
    if (type != OFTBinary) wrong();
    f.SetField(i, countOf(defn, b->size()), b->data());
  } else if (const auto* l = std::get_if<std::vector<int64_t>>(&value)) {
    if (type == OFTIntegerList) {
      std::vector<int> ints;
      ints.reserve(l->size());
      for (const int64_t e : *l) {
        // One element out of range refuses the whole list, before anything is stored in the
        // feature.
        if (e < INT_MIN || e > INT_MAX) refuse(defn, std::to_string(e) + " is beyond 32 bits");
        ints.push_back(static_cast<int>(e));
      }
      f.SetField(i, countOf(defn, ints.size()), ints.data());
    } else if (type == OFTInteger64List) {
      // GIntBig and int64_t can be distinct types of the same width, so the elements are copied
      // instead of passing the vector's own pointer.
      std::vector<GIntBig> big(l->begin(), l->end());
      f.SetField(i, countOf(defn, big.size()), big.data());
    } else {
      wrong();
    }
  } else if (const auto* r = std::get_if<std::vector<double>>(&value)) {
    if (type != OFTRealList) wrong();
    f.SetField(i, countOf(defn, r->size()), r->data());
  } else if (const auto* sl = std::get_if<std::vector<std::string>>(&value)) {
    if (type != OFTStringList && type != OFTWideStringList) wrong();
    // These pointers borrow from the strings in value, which outlives the call; the extra slot
    // holds the null that ends the list.
    std::vector<const char*> list;
    list.reserve(sl->size() + 1);
    for (const auto& e : *sl) list.push_back(e.c_str());
    list.push_back(nullptr);
    f.SetField(i, list.data());  // an empty list stays set, with no element
  }
}

}  // namespace

// The result follows the order of fields, not of the layer: {2, 0} puts layer field 2 first.
// valuesOf must get the same list, because values are matched to the schema by position alone.
std::vector<ka::Field> schemaOf(const OGRFeatureDefn& defn, std::span<const int> fields) {
  std::vector<ka::Field> out;
  out.reserve(fields.size());
  for (const int i : fields) {
    const OGRFieldDefn* fd = i >= 0 && i < defn.GetFieldCount() ? defn.GetFieldDefn(i) : nullptr;
    if (!fd) throw ka::Error("no field " + std::to_string(i) + " in the layer's " + std::to_string(defn.GetFieldCount()));
    ka::Field f;
    f.name = fd->GetNameRef();
    f.type = typeOf(fd->GetType());
    f.subtype = subTypeOf(fd->GetSubType());
    // A negative width or precision is stored as 0, OGR's mark for none given.
    f.width = std::max(0, fd->GetWidth());
    f.precision = std::max(0, fd->GetPrecision());
    f.nullable = fd->IsNullable() != 0;
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<ka::Value> valuesOf(const OGRFeature& f, std::span<const int> fields) {
  std::vector<ka::Value> out;
  out.reserve(fields.size());
  for (const int i : fields) {
    // valueOf uses the index unchecked, so a bad one has to stop here.
    if (i < 0 || i >= f.GetFieldCount())
      throw ka::Error("no field " + std::to_string(i) + " in the feature's " + std::to_string(f.GetFieldCount()));
    out.push_back(valueOf(f, i));
  }
  return out;
}

// Turns one schema entry back into an OGR field. The type goes in through the constructor first
// because OGR checks a subtype against the type already set.
OGRFieldDefn fieldDefnOf(const ka::Field& field) {
  OGRFieldDefn defn(field.name.c_str(), ogrTypeOf(field.type));
  defn.SetSubType(ogrSubTypeOf(field.subtype));
  defn.SetWidth(field.width);
  defn.SetPrecision(field.precision);
  defn.SetNullable(field.nullable);
  return OGRFieldDefn(&defn);  // OGR's copy from a pointer: the class has no copy constructor
}

// Fills consecutive fields starting at first_field. The size is compared first, which makes the
// cast to int safe, and the subtraction avoids overflow in a sum: with 10 fields and 3 values,
// first_field may be at most 7. No values at all is valid.
void setValues(OGRFeature& f, int first_field, std::span<const ka::Value> values) {
  if (first_field < 0 || values.size() > size_t(f.GetFieldCount()) ||
      first_field > f.GetFieldCount() - static_cast<int>(values.size()))
    throw ka::Error(std::to_string(values.size()) + " values from field " + std::to_string(first_field) +
                    " do not fit the feature's " + std::to_string(f.GetFieldCount()) + " fields");
  // If a value is refused, the exception leaves the earlier fields already set, so a caller that
  // catches it holds a partly filled feature.
  for (size_t k = 0; k < values.size(); ++k) setValue(f, first_field + static_cast<int>(k), values[k]);
}

}  // namespace kzv::ogr
