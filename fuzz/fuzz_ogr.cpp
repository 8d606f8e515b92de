// GDAL driver fuzzer: arbitrary bytes as a .kzv file in GDAL's memory file
// system, opened through the KZV driver, every feature of every layer read
// with its geometry and style. Every outcome must be an opened dataset or a
// GDAL error; a crash, a hang or a leak is a fault.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "cpl_vsi.h"
#include "gdal_priv.h"
#include "ogrkzv.h"
#include "tsan_gdal.h"
#include "ogrsf_frmts.h"

namespace {

bool registered = [] {
  CPLSetConfigOption("CPL_DEBUG", "OFF");
  CPLPushErrorHandler(CPLQuietErrorHandler);
  GDALRegister_KZV();
  return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)registered;
  const char* path = "/vsimem/fuzz.kzv";
  VSILFILE* f = VSIFileFromMemBuffer(path, const_cast<GByte*>(data), size, FALSE);
  if (!f) return 0;
  VSIFCloseL(f);
  const char* const drivers[] = {"KZV", nullptr};
  std::unique_ptr<GDALDataset> ds(GDALDataset::Open(path, GDAL_OF_VECTOR | GDAL_OF_READONLY, drivers, nullptr, nullptr));
  if (ds) {
    for (int i = 0; i < ds->GetLayerCount(); ++i) {
      OGRLayer* l = ds->GetLayer(i);
      l->GetLayerDefn()->GetGeomType();
      l->GetFeatureCount(TRUE);
      for (auto& feat : *l) {
        if (const OGRGeometry* g = feat->GetGeometryRef()) {
          OGREnvelope env;
          g->getEnvelope(&env);
          (void)g->WkbSize();
        }
        (void)feat->GetStyleString();
      }
    }
  }
  ds.reset();
  VSIUnlink(path);
  return 0;
}
