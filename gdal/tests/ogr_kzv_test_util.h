// Small helpers of the driver's in-process tests of writing, updating and
// reading: GDAL set up once, a scratch folder per test, GDAL's messages
// collected, datasets written through the driver's own API and read back.
#ifndef OGR_KZV_TEST_UTIL_H
#define OGR_KZV_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cpl_vsi.h"
#include "gdal_priv.h"
#include "gdal_utils.h"
#include "kzvdecode/kzvdecode.hpp"
#include "ogrkzv.h"
#include "ogrsf_frmts.h"

namespace kzvtest {

namespace fs = std::filesystem;
namespace kd = kzv::decode;

class GdalEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    GDALRegister_KZV();
    GDALAllRegister();
  }
  void TearDown() override { GDALDestroyDriverManager(); }
};

inline std::string tmpDir() {
  const char* d = std::getenv("KZV_TEST_TMPDIR");
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '_');
  const std::string dir = std::string(d ? d : "/tmp") + "/ogrw_" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Collects the messages GDAL reports while alive.
struct Messages {
  Messages() { CPLPushErrorHandlerEx(&Messages::handler, this); }
  ~Messages() { CPLPopErrorHandler(); }
  Messages(const Messages&) = delete;
  Messages& operator=(const Messages&) = delete;
  static void CPL_STDCALL handler(CPLErr cls, CPLErrorNum, const char* msg) {
    auto* self = static_cast<Messages*>(CPLGetErrorHandlerUserData());
    (cls == CE_Warning ? self->warnings : self->errors).push_back(msg);
  }
  static bool has(const std::vector<std::string>& list, const std::string& part) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& m) { return m.find(part) != std::string::npos; });
  }
  std::string all() const {
    std::string s;
    for (const auto& m : errors) s += "E: " + m + "\n";
    for (const auto& m : warnings) s += "W: " + m + "\n";
    return s;
  }
  std::vector<std::string> errors, warnings;
};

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

inline kd::Drawing decodeStrict(const std::string& path) { return kd::decodeAll(bytesOf(path), {.strict = true}); }

template <class T>
std::vector<T> recordsOf(const kd::Drawing& d, kd::Kind k) {
  std::vector<T> out;
  for (const auto& r : d.records)
    if (r.kind == k) out.push_back(r.as<T>());
  return out;
}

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

inline void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// GDALVectorTranslate, as ogr2ogr does it; true when the output closed cleanly.
inline bool translate(const std::string& dst, const std::string& src, std::vector<std::string> args) {
  CPLStringList argv;
  for (const auto& a : args) argv.AddString(a.c_str());
  GDALVectorTranslateOptions* opt = GDALVectorTranslateOptionsNew(argv.List(), nullptr);
  if (!opt) return false;
  GDALDatasetH in = GDALOpenEx(src.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  if (!in) {
    GDALVectorTranslateOptionsFree(opt);
    return false;
  }
  int usage_error = 0;
  CPLErrorReset();
  GDALDatasetH out = GDALVectorTranslate(dst.c_str(), nullptr, 1, &in, opt, &usage_error);
  GDALVectorTranslateOptionsFree(opt);
  bool ok = out != nullptr;
  if (out) GDALClose(out);
  GDALClose(in);
  return ok && CPLGetLastErrorType() != CE_Failure;
}

// A dataset opened read-only, closed at the end of the scope.
struct Opened {
  std::unique_ptr<GDALDataset> ds;
  explicit Opened(const std::string& path) : ds(open(path, false)) {}
  OGRLayer* layer(int i = 0) const { return ds ? ds->GetLayer(i) : nullptr; }
};

}  // namespace kzvtest

#endif  // OGR_KZV_TEST_UTIL_H
