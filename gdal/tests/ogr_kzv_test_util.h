// ogr_kzv_test_util.h - what the driver's GoogleTest programs share: GDAL with
// the driver registered, a scratch folder per test, GDAL's messages collected,
// ogr2ogr's translation in-process and the independent decoder's records.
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

#include "gdal_utils.h"
#include "kzvdecode/kzvdecode.hpp"
#include "ogrkzv.h"
#include "tsan_gdal.h"

namespace kzv_test {

namespace kd = kzv::decode;
namespace fs = std::filesystem;

class GdalEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // First, as GDAL registers the plugins it loads before its own drivers:
    // some of those (MVT) try any gzip file and fail with an error that ends
    // the search.
    GDALRegister_KZV();
    GDALAllRegister();
  }
  void TearDown() override { GDALDestroyDriverManager(); }
};
inline const auto* const kGdalEnvironment = ::testing::AddGlobalTestEnvironment(new GdalEnvironment);

// A fresh scratch folder named after the running test.
inline std::string tmpDir() {
  const char* d = std::getenv("KZV_TEST_TMPDIR");
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '_');
  const std::string dir = std::string(d ? d : "/tmp") + "/ogr_" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

inline void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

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
  bool has(const std::vector<std::string>& list, const std::string& part) const {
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

inline kd::Drawing decodeStrict(const std::string& path) { return kd::decodeFile(path, {.strict = true}); }

template <class T>
std::vector<T> recordsOf(const kd::Drawing& d, kd::Kind k) {
  std::vector<T> out;
  for (const auto& r : d.records)
    if (r.kind == k) out.push_back(r.as<T>());
  return out;
}

// A dataset opened read-only, closed at the end of the scope.
struct Opened {
  GDALDataset* ds = nullptr;
  explicit Opened(const std::string& path)
      : ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr)) {}
  ~Opened() { delete ds; }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  OGRLayer* layer(int i = 0) const { return ds ? ds->GetLayer(i) : nullptr; }
};

}  // namespace kzv_test

#endif  // OGR_KZV_TEST_UTIL_H
