// ogrkzvdriver.cpp - registration of the KZV vector driver.
#include <cstring>

#include "ogrkzv.h"

namespace {

constexpr unsigned char kSignature[] = {0x4B, 0x5A, 0x56, 0x98};

int identify(GDALOpenInfo* info) {
  if (info->nHeaderBytes >= 4 && std::memcmp(info->pabyHeader, kSignature, 4) == 0) return TRUE;
  // Compressed files start with the gzip magic; the extension tells them
  // from other gzip files. A damaged file with the extension is ours too, so
  // that opening it reports what is wrong with it.
  return EQUAL(CPLGetExtension(info->pszFilename), "kzv") && (info->fpL != nullptr || info->nHeaderBytes > 0);
}

GDALDataset* open(GDALOpenInfo* info) {
  if (!identify(info)) return nullptr;
  return info->eAccess == GA_Update ? kzv::ogr::updateDataset(info) : kzv::ogr::openDataset(info);
}

GDALDataset* create(const char* name, int, int, int, GDALDataType, char** options) {
  return kzv::ogr::createDataset(name, options);
}

}  // namespace

extern "C" void GDALRegister_KZV() {
  if (!GDAL_CHECK_VERSION("KZV driver")) return;
  if (GDALGetDriverByName("KZV") != nullptr) return;
  auto* driver = new GDALDriver();
  driver->SetDescription("KZV");
  driver->SetMetadataItem(GDAL_DCAP_VECTOR, "YES");
  driver->SetMetadataItem(GDAL_DMD_LONGNAME, "KZV compact vector drawing");
  driver->SetMetadataItem(GDAL_DMD_EXTENSION, "kzv");
  driver->SetMetadataItem(GDAL_DMD_EXTENSIONS, "kzv");
  driver->SetMetadataItem(GDAL_DCAP_CREATE, "YES");
  driver->SetMetadataItem(GDAL_DCAP_OPEN, "YES");
  driver->SetMetadataItem(GDAL_DCAP_VIRTUALIO, "YES");
  driver->SetMetadataItem(GDAL_DCAP_CREATE_LAYER, "YES");
  driver->SetMetadataItem(GDAL_DCAP_CREATE_FIELD, "YES");
  driver->SetMetadataItem(GDAL_DCAP_CURVE_GEOMETRIES, "YES");
  driver->SetMetadataItem(GDAL_DMD_CREATIONFIELDDATATYPES,
                          "Integer Integer64 Real String Date DateTime Time IntegerList Integer64List RealList "
                          "StringList Binary");
  // Copied by GDAL when set.
  driver->SetMetadataItem(GDAL_DMD_CREATIONOPTIONLIST, kzv::ogr::datasetCreationOptionList().c_str());
  driver->SetMetadataItem(GDAL_DS_LAYER_CREATIONOPTIONLIST, kzv::ogr::layerCreationOptionList().c_str());
  driver->pfnIdentify = identify;
  driver->pfnOpen = open;
  driver->pfnCreate = create;
  GetGDALDriverManager()->RegisterDriver(driver);
}
