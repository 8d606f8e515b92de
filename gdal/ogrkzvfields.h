// ogrkzvfields.h - OGR fields to and from the field schema and values of the
// attribute records (attributes/kzvattributes.hpp, docs/attributes.md).
//
// Every OGR field type maps to the encoding's type of the same name (the
// deprecated wide string types to String and StringList), with its subtype,
// width, precision and nullability. A field that is unset and a field that
// is null both become Null, and read back as null: the careful drivers
// (GeoPackage, FlatGeobuf) do not keep the difference either.
#ifndef OGRKZVFIELDS_H
#define OGRKZVFIELDS_H

#include <span>
#include <vector>

#include "kzvattributes.hpp"
#include "ogr_feature.h"

namespace kzv::ogr {

// The schema of the fields of `defn` at the indices `fields`, in that order.
// Names are taken as they are (encodeSchema refuses an empty one); negative
// widths and precisions, which mean nothing to OGR, become 0.
std::vector<kzv::attributes::Field> schemaOf(const OGRFeatureDefn& defn, std::span<const int> fields);

// The values of `f` at the indices `fields`, one per index, in that order.
// Seconds keep OGR's single precision exactly, in the shortest decimal that
// reads back to the same float (12.345, not 12.345000267028809).
std::vector<kzv::attributes::Value> valuesOf(const OGRFeature& f, std::span<const int> fields);

// The OGR field that `field` describes.
OGRFieldDefn fieldDefnOf(const kzv::attributes::Field& field);

// Sets the fields of `f` from `first_field` on, one per value, to `values`
// (as decodeValues returned them for the schema these fields were made from
// by fieldDefnOf); Null makes a field null. Throws kzv::attributes::Error for
// a value OGR cannot hold (a year beyond -32768 to 32767, a list of more than
// INT_MAX elements, a value that does not fit the field's type) or a field
// index beyond the feature's.
void setValues(OGRFeature& f, int first_field, std::span<const kzv::attributes::Value> values);

}  // namespace kzv::ogr

#endif  // OGRKZVFIELDS_H
