// ogr_kzv_write_util.h - what the driver's tests of writing and updating
// share on top of ogr_kzv_test_util.h: datasets made and opened through the
// driver, features added from WKT and listed as text, files read through
// GDAL's file API.
#ifndef OGR_KZV_WRITE_UTIL_H
#define OGR_KZV_WRITE_UTIL_H

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cpl_vsi.h"
#include "gdal_priv.h"
#include "ogr_kzv_test_util.h"
#include "ogrsf_frmts.h"

namespace kzv_test {

// A configuration option set for the life of the object.
struct ConfigOption {
  ConfigOption(const char* key, const char* value) : key_(key) { CPLSetConfigOption(key, value); }
  ~ConfigOption() { CPLSetConfigOption(key_, nullptr); }
  const char* key_;
};

inline std::vector<uint8_t> bytesOf(const std::string& path) {
  GByte* data = nullptr;
  vsi_l_offset size = 0;
  if (!VSIIngestFile(nullptr, path.c_str(), &data, &size, -1)) return {};
  std::vector<uint8_t> out(data, data + size);
  VSIFree(data);
  return out;
}

// Decoded strictly, read through GDAL's file API (so /vsimem/ paths too).
inline kd::Drawing decodeVsi(const std::string& path) { return kd::decodeAll(bytesOf(path), {.strict = true}); }

inline size_t countOf(const kd::Drawing& d, kd::Kind k) {
  return static_cast<size_t>(std::count_if(d.records.begin(), d.records.end(), [&](const auto& r) { return r.kind == k; }));
}

inline GDALDriver* kzvDriver() { return GetGDALDriverManager()->GetDriverByName("KZV"); }

inline std::unique_ptr<GDALDataset> create(const std::string& path, std::vector<std::string> options = {}) {
  CPLStringList o;
  for (const auto& s : options) o.AddString(s.c_str());
  return std::unique_ptr<GDALDataset>(kzvDriver()->Create(path.c_str(), 0, 0, 0, GDT_Unknown, o.List()));
}

inline std::unique_ptr<GDALDataset> open(const std::string& path, bool update) {
  return std::unique_ptr<GDALDataset>(GDALDataset::Open(
      path.c_str(), GDAL_OF_VECTOR | (update ? GDAL_OF_UPDATE : GDAL_OF_READONLY), nullptr, nullptr, nullptr));
}

inline std::unique_ptr<OGRGeometry> wkt(const char* text) {
  OGRGeometry* g = nullptr;
  OGRGeometryFactory::createFromWkt(text, nullptr, &g);
  return std::unique_ptr<OGRGeometry>(g);
}

// Adds a feature with a name, an optional style and a geometry in WKT.
inline OGRErr addFeature(OGRLayer* l, const char* name, const char* geometry, const char* style = nullptr) {
  OGRFeature f(l->GetLayerDefn());
  if (name && f.GetFieldIndex("name") >= 0) f.SetField("name", name);
  auto g = wkt(geometry);
  if (!g) return OGRERR_CORRUPT_DATA;
  f.SetGeometry(g.get());
  if (style) f.SetStyleString(style);
  return l->CreateFeature(&f);
}

// Every feature of every layer as text: layer, id, fields, style, geometry.
inline std::vector<std::string> featuresOf(GDALDataset& ds) {
  std::vector<std::string> out;
  for (int i = 0; i < ds.GetLayerCount(); ++i) {
    OGRLayer* l = ds.GetLayer(i);
    l->ResetReading();
    for (auto& f : *l) {
      std::string s = std::string(l->GetName()) + "#" + std::to_string(f->GetFID());
      for (int k = 0; k < f->GetFieldCount(); ++k) s += std::string("|") + f->GetFieldAsString(k);
      s += std::string("|") + (f->GetStyleString() ? f->GetStyleString() : "");
      char* w = nullptr;
      if (f->GetGeometryRef()) f->GetGeometryRef()->exportToWkt(&w, wkbVariantIso);
      s += std::string("|") + (w ? w : "");
      CPLFree(w);
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace kzv_test

#endif  // OGR_KZV_WRITE_UTIL_H
