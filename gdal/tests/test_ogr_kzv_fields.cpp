// OGR fields through the attribute records' texts: a feature with a field of
// every type, subtype and edge value reads back from the text with the same
// definition and the same value (doubles and OGR's float seconds bit for bit).
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kzvattributes.hpp"
#include "ogrkzvfields.h"

namespace {

namespace ka = kzv::attributes;

// One row of the table that drives these tests. Row k becomes field k: caseDefn adds the fields in
// table order, the round-trip test calls setter k with index k, and its failure traces take the
// name from the same position. Reordering or adding rows is therefore fine as long as the names
// stay unique and expectSameField handles the type.
struct FieldCase {
  const char* name;
  OGRFieldType type;
  OGRFieldSubType subtype;
  std::function<void(OGRFeature&, int)> set;  // leaves the field unset when empty
};

// The vector is captured by value, so the pointer handed to SetField stays valid whenever the
// setter runs. T selects the OGR overload and must be int, GIntBig or double. An empty vector
// gives a count of 0, which is a set but empty list, not a null.
template <class T>
std::function<void(OGRFeature&, int)> list(std::vector<T> v) {
  return [v](OGRFeature& f, int i) { f.SetField(i, int(v.size()), v.data()); };
}
// OGR finds the end of a string list by its null pointer, so {} becomes {nullptr}, a list of none,
// and {""} becomes {"", nullptr}, a list of one empty string. Only the pointers are captured, so
// pass string literals or other text that outlives the table.
std::function<void(OGRFeature&, int)> strings(std::vector<const char*> v) {
  v.push_back(nullptr);
  return [v](OGRFeature& f, int i) { f.SetField(i, v.data()); };
}
// tz is OGR's flag, not an offset: 0 is unknown, 1 is local time, 100 is UTC, and each step from
// 100 is a quarter of an hour. 100 + 22 is thus 22 * 15 = 330 minutes, or +05:30.
std::function<void(OGRFeature&, int)> when(int y, int mo, int d, int h, int mi, float s, int tz) {
  return [=](OGRFeature& f, int i) { f.SetField(i, y, mo, d, h, mi, s, tz); };
}

// Holds zero and the control characters too, so a binary value cut at a terminator or separator
// would show. The counter is an int because a GByte could never reach 256 to end the loop.
std::vector<GByte> everyByte() {
  std::vector<GByte> b(256);
  for (int i = 0; i < 256; ++i) b[size_t(i)] = GByte(i);
  return b;
}

const std::vector<FieldCase>& cases() {
  // Built once on the first call and kept, so references to rows stay valid. The values sit where
  // a conversion would lose something: integer limits, negative zero, a NaN with payload bits,
  // subnormals, and control characters inside strings. The literal "a\x1E" "b" is split because
  // the b would otherwise be read as another hex digit of the escape.
  static const std::vector<FieldCase> kCases = {
      {"integer min", OFTInteger, OFSTNone, [](OGRFeature& f, int i) { f.SetField(i, INT_MIN); }},
      {"boolean", OFTInteger, OFSTBoolean, [](OGRFeature& f, int i) { f.SetField(i, 1); }},
      {"int16", OFTInteger, OFSTInt16, [](OGRFeature& f, int i) { f.SetField(i, -32768); }},
      {"integer64 min", OFTInteger64, OFSTNone,
       [](OGRFeature& f, int i) { f.SetField(i, GIntBig{std::numeric_limits<int64_t>::min()}); }},
      {"real tenth", OFTReal, OFSTNone, [](OGRFeature& f, int i) { f.SetField(i, 0.1); }},
      {"real negative zero", OFTReal, OFSTNone, [](OGRFeature& f, int i) { f.SetField(i, -0.0); }},
      {"real nan", OFTReal, OFSTNone,
       [](OGRFeature& f, int i) { f.SetField(i, std::bit_cast<double>(uint64_t{0x7FF0000000000123})); }},
      {"float32", OFTReal, OFSTFloat32, [](OGRFeature& f, int i) { f.SetField(i, double(3.3f)); }},
      {"string", OFTString, OFSTNone, [](OGRFeature& f, int i) { f.SetField(i, "Côte\x1F\x1E\x1B d'Ivoire"); }},
      {"string empty", OFTString, OFSTNone, [](OGRFeature& f, int i) { f.SetField(i, ""); }},
      {"json", OFTString, OFSTJSON, [](OGRFeature& f, int i) { f.SetField(i, "{\"a\": [1, null]}"); }},
      {"uuid", OFTString, OFSTUUID,
       [](OGRFeature& f, int i) { f.SetField(i, "123e4567-e89b-12d3-a456-426614174000"); }},
      {"date", OFTDate, OFSTNone, when(2024, 2, 29, 0, 0, 0.f, 0)},
      {"date earliest", OFTDate, OFSTNone, when(-32768, 1, 1, 0, 0, 0.f, 0)},
      {"time", OFTTime, OFSTNone, when(0, 0, 0, 23, 59, 59.999f, 0)},
      {"datetime east", OFTDateTime, OFSTNone, when(2020, 1, 2, 3, 4, 12.345f, 100 + 22)},
      {"datetime local", OFTDateTime, OFSTNone, when(1999, 12, 31, 23, 0, 0.f, 1)},
      {"datetime odd second", OFTDateTime, OFSTNone, when(2020, 6, 1, 0, 0, 3.1234567f, 100)},
      {"datetime smallest second", OFTDateTime, OFSTNone,
       when(2020, 6, 1, 0, 0, std::numeric_limits<float>::denorm_min(), 0)},
      {"binary", OFTBinary, OFSTNone, [](OGRFeature& f, int i) {
         const auto b = everyByte();
         f.SetField(i, int(b.size()), b.data());
       }},
      {"binary empty", OFTBinary, OFSTNone, [](OGRFeature& f, int i) {
         // A count of 0 makes the value empty, while the pointer still refers to a real byte.
         const GByte none = 0;
         f.SetField(i, 0, &none);
       }},
      {"integer list", OFTIntegerList, OFSTNone, list<int>({INT_MIN, 0, INT_MAX})},
      {"integer list empty", OFTIntegerList, OFSTNone, list<int>({})},
      {"boolean list", OFTIntegerList, OFSTBoolean, list<int>({0, 1})},
      {"integer64 list", OFTInteger64List, OFSTNone, list<GIntBig>({GIntBig{1} << 62, -1})},
      {"real list", OFTRealList, OFSTNone,
       list<double>({-0.0, std::numeric_limits<double>::infinity(), 1e-310})},
      {"string list", OFTStringList, OFSTNone, strings({"", "a\x1E" "b", "ü"})},
      {"string list one empty", OFTStringList, OFSTNone, strings({""})},
      {"string list empty", OFTStringList, OFSTNone, strings({})},
      {"unset", OFTString, OFSTNone, {}},
      {"null", OFTInteger, OFSTNone, [](OGRFeature& f, int i) { f.SetFieldNull(i); }},
  };
  return kCases;
}

// The layer's definition: one field per case, a width, precision or NOT NULL
// on some of them.
std::unique_ptr<OGRFeatureDefn, void (*)(OGRFeatureDefn*)> caseDefn() {
  std::unique_ptr<OGRFeatureDefn, void (*)(OGRFeatureDefn*)> defn(new OGRFeatureDefn("cases"),
                                                                   [](OGRFeatureDefn* d) { d->Release(); });
  // A new definition has a count of zero. Without this reference, the first OGRFeature to be
  // destroyed would drop the count back to zero and delete the definition while the caller still
  // holds it; the deleter's Release gives this reference back.
  defn->Reference();
  for (const auto& c : cases()) {
    OGRFieldDefn fd(c.name, c.type);
    fd.SetSubType(c.subtype);
    if (c.type == OFTString) fd.SetWidth(80);
    // Float32 fields keep the default width and precision, so both set and default values are
    // compared after the round trip.
    if (c.type == OFTReal && c.subtype == OFSTNone) {
      fd.SetWidth(24);
      fd.SetPrecision(15);
    }
    // Fits only because the integer64 row always sets a value.
    if (c.type == OFTInteger64) fd.SetNullable(FALSE);
    defn->AddFieldDefn(&fd);
  }
  return defn;
}

// The identity selection 0 to n-1. It keeps a value's position in the texts equal to its field
// index, which the comparison by index relies on.
std::vector<int> allFields(const OGRFeatureDefn& defn) {
  std::vector<int> v(size_t(defn.GetFieldCount()));
  for (int i = 0; i < defn.GetFieldCount(); ++i) v[size_t(i)] = i;
  return v;
}

// The raw OGR field, compared member by member; doubles and floats by bits.
void expectSameField(const OGRFeature& a, const OGRFeature& b, int i) {
  // OGRField is a union, so the types must agree before a member is read. Both fields must also be
  // set and not null, since otherwise the raw field holds a marker instead of a value; the caller
  // checks this.
  ASSERT_EQ(a.GetFieldDefnRef(i)->GetType(), b.GetFieldDefnRef(i)->GetType());
  const OGRField& x = *a.GetRawFieldRef(i);
  const OGRField& y = *b.GetRawFieldRef(i);
  switch (a.GetFieldDefnRef(i)->GetType()) {
    case OFTInteger: EXPECT_EQ(x.Integer, y.Integer); break;
    case OFTInteger64: EXPECT_EQ(x.Integer64, y.Integer64); break;
    // Comparing as doubles would accept 0.0 for -0.0 and reject a NaN that came back unchanged.
    case OFTReal: EXPECT_EQ(std::bit_cast<uint64_t>(x.Real), std::bit_cast<uint64_t>(y.Real)); break;
    case OFTString: EXPECT_STREQ(x.String, y.String); break;
    case OFTDate:
    case OFTTime:
    case OFTDateTime:
      EXPECT_EQ(x.Date.Year, y.Date.Year);
      EXPECT_EQ(x.Date.Month, y.Date.Month);
      EXPECT_EQ(x.Date.Day, y.Date.Day);
      EXPECT_EQ(x.Date.Hour, y.Date.Hour);
      EXPECT_EQ(x.Date.Minute, y.Date.Minute);
      EXPECT_EQ(std::bit_cast<uint32_t>(x.Date.Second), std::bit_cast<uint32_t>(y.Date.Second));
      EXPECT_EQ(x.Date.TZFlag, y.Date.TZFlag);
      break;
    case OFTBinary:
      // Asserted, not just expected: with unequal counts the comparison below could read past the
      // shorter buffer. The lists follow the same rule.
      ASSERT_EQ(x.Binary.nCount, y.Binary.nCount);
      // An empty value may have a null data pointer, which memcmp must not be given even for zero
      // bytes.
      if (x.Binary.nCount > 0) {
        EXPECT_EQ(std::memcmp(x.Binary.paData, y.Binary.paData, size_t(x.Binary.nCount)), 0);
      }
      break;
    case OFTIntegerList:
      ASSERT_EQ(x.IntegerList.nCount, y.IntegerList.nCount);
      for (int k = 0; k < x.IntegerList.nCount; ++k) EXPECT_EQ(x.IntegerList.paList[k], y.IntegerList.paList[k]);
      break;
    case OFTInteger64List:
      ASSERT_EQ(x.Integer64List.nCount, y.Integer64List.nCount);
      for (int k = 0; k < x.Integer64List.nCount; ++k)
        EXPECT_EQ(x.Integer64List.paList[k], y.Integer64List.paList[k]);
      break;
    case OFTRealList:
      ASSERT_EQ(x.RealList.nCount, y.RealList.nCount);
      for (int k = 0; k < x.RealList.nCount; ++k)
        EXPECT_EQ(std::bit_cast<uint64_t>(x.RealList.paList[k]), std::bit_cast<uint64_t>(y.RealList.paList[k]));
      break;
    case OFTStringList:
      ASSERT_EQ(x.StringList.nCount, y.StringList.nCount);
      for (int k = 0; k < x.StringList.nCount; ++k) EXPECT_STREQ(x.StringList.paList[k], y.StringList.paList[k]);
      break;
    default: FAIL() << "type not covered";
  }
}

TEST(OgrKzvFields, EveryTypeAndValueReadsBackThroughTheTexts) {
  const auto defn = caseDefn();
  const auto fields = allFields(*defn);
  OGRFeature in(defn.get());
  for (size_t k = 0; k < cases().size(); ++k)
    if (cases()[k].set) cases()[k].set(in, int(k));

  // Through the texts, as the writer writes them and the reader reads them.
  const std::string schema = ka::encodeSchema(kzv::ogr::schemaOf(*defn, fields));
  // The values are encoded against the schema decoded from its text, not the one in memory, so
  // anything the schema text loses affects this step as well.
  const std::string text = ka::encodeValues(ka::decodeSchema(schema), kzv::ogr::valuesOf(in, fields));
  const auto read = ka::decodeSchema(schema);
  std::unique_ptr<OGRFeatureDefn, void (*)(OGRFeatureDefn*)> back_defn(new OGRFeatureDefn("back"),
                                                                       [](OGRFeatureDefn* d) { d->Release(); });
  back_defn->Reference();
  for (const auto& f : read) {
    const OGRFieldDefn fd = kzv::ogr::fieldDefnOf(f);
    back_defn->AddFieldDefn(&fd);
  }
  OGRFeature back(back_defn.get());
  // The 0 is the index of the field that takes the first value; the others follow in order.
  kzv::ogr::setValues(back, 0, ka::decodeValues(read, text));

  // The loop indexes both definitions with one counter, so a difference in count has to end the
  // test here.
  ASSERT_EQ(back_defn->GetFieldCount(), defn->GetFieldCount());
  for (int i = 0; i < defn->GetFieldCount(); ++i) {
    SCOPED_TRACE(cases()[size_t(i)].name);
    const OGRFieldDefn& a = *defn->GetFieldDefn(i);
    const OGRFieldDefn& b = *back_defn->GetFieldDefn(i);
    EXPECT_STREQ(a.GetNameRef(), b.GetNameRef());
    EXPECT_EQ(a.GetType(), b.GetType());
    EXPECT_EQ(a.GetSubType(), b.GetSubType());
    EXPECT_EQ(a.GetWidth(), b.GetWidth());
    EXPECT_EQ(a.GetPrecision(), b.GetPrecision());
    EXPECT_EQ(a.IsNullable(), b.IsNullable());
    // Unset and null both read back as null.
    EXPECT_EQ(back.IsFieldNull(i), !in.IsFieldSetAndNotNull(i));
    if (in.IsFieldSetAndNotNull(i)) {
      // Ends the test before expectSameField could read a null marker as a value.
      ASSERT_TRUE(back.IsFieldSetAndNotNull(i));
      expectSameField(in, back, i);
    }
  }
}

// OGR's float seconds are written in the shortest decimal that reads back to
// the same float.
TEST(OgrKzvFields, SecondsAreWrittenInTheirShortestDecimal) {
  const auto defn = caseDefn();
  OGRFeature in(defn.get());
  // The index found by name also selects the table row, so this name must match a row exactly.
  const int i = defn->GetFieldIndex("datetime east");
  cases()[size_t(i)].set(in, i);
  const int one[] = {i};
  // 12.345f widened to double is about 12.34500027, so printing the double's own digits would give
  // a longer text than this one.
  EXPECT_EQ(ka::encodeValues(kzv::ogr::schemaOf(*defn, one), kzv::ogr::valuesOf(in, one)),
            "2020-01-02T03:04:12.345+05:30");
}

TEST(OgrKzvFields, ValuesOgrCannotHoldAreRefused) {
  const auto defn = caseDefn();
  OGRFeature f(defn.get());
  struct Case {
    const char* field;
    ka::Value value;
  };
  // The first three are outside OGR's storage: 40000 exceeds the 16-bit year's 32767, 1 << 31 is
  // one more than INT_MAX, and 1 << 40 does not fit a 32-bit list element.
  const Case refused[] = {
      {"date", ka::DateTime{40000, 1, 1, 0, 0, 0.0, 0}},
      {"integer min", int64_t{1} << 31},
      {"integer list", std::vector<int64_t>{int64_t{1} << 40}},
      {"string", 1.5},  // not the field's type
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.field);
    const ka::Value values[] = {c.value};
    EXPECT_THROW(kzv::ogr::setValues(f, defn->GetFieldIndex(c.field), values), ka::Error);
  }
  // Nulls, so that the values' type cannot be the cause of the refusal. The first lands on the
  // last field and the second would land one past it.
  const ka::Value two[] = {ka::Null{}, ka::Null{}};
  EXPECT_THROW(kzv::ogr::setValues(f, defn->GetFieldCount() - 1, two), ka::Error);  // beyond the last field
  // Valid indexes end at the count minus one, so this is the smallest index that is out of range.
  const int beyond[] = {defn->GetFieldCount()};
  EXPECT_THROW(kzv::ogr::valuesOf(f, beyond), ka::Error);
  EXPECT_THROW(kzv::ogr::schemaOf(*defn, beyond), ka::Error);
}

}  // namespace
