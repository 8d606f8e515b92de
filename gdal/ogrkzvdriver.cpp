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

constexpr const char* kCreationOptions =
    "<CreationOptionList>"
    "  <Option name='RESOLUTION' type='string' default='32766' description='Resolution of the integer file "
    "coordinate box: N for the longer side (the other side in proportion to the world window), or W,H'/>"
    "  <Option name='WORLD' type='string' description='World window xmin,ymin,xmax,ymax in the units of the "
    "data (default: the extent of everything written); it is widened to the aspect ratio of the box'/>"
    "  <Option name='SIZE_MM' type='string' default='200' description='Physical size in millimetres: W for the "
    "width (the height in proportion), or W,H'/>"
    "  <Option name='COMPRESS' type='boolean' default='YES' description='Compress the file (gzip)'/>"
    "  <Option name='QUANTIZE' type='boolean' default='YES' description='Round positions to the integer grid "
    "of the file box; NO keeps them as floating point numbers'/>"
    "  <Option name='BACKGROUND' type='string' default='#FFFFFF' description='Background colour #RRGGBB'/>"
    "</CreationOptionList>";

constexpr const char* kLayerCreationOptions =
    "<LayerCreationOptionList>"
    "  <Option name='TOPOLOGY' type='string-select' default='AUTO' description='Write polygons as faces over "
    "shared edges, every shared border once (AUTO: for polygon layers)'>"
    "    <Value>AUTO</Value><Value>YES</Value><Value>NO</Value>"
    "  </Option>"
    "  <Option name='NAME_FIELD' type='string' description='Field whose value names each feature&apos;s object "
    "(default: a field called name or NAME, else the feature id)'/>"
    "  <Option name='LABEL_FIELD' type='string' description='Field written as text at each point (points become "
    "texts instead of marks)'/>"
    "  <Option name='VISIBLE' type='boolean' default='YES' description='Visibility flag of the layer'/>"
    "  <Option name='STYLE' type='string' description='Layer-wide default OGR style string (PEN, BRUSH, SYMBOL, "
    "LABEL); default PEN(c:#000000,w:0.2mm);BRUSH(fc:#C0C0C0)'/>"
    "</LayerCreationOptionList>";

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
  driver->SetMetadataItem(GDAL_DMD_CREATIONOPTIONLIST, kCreationOptions);
  driver->SetMetadataItem(GDAL_DS_LAYER_CREATIONOPTIONLIST, kLayerCreationOptions);
  driver->pfnIdentify = identify;
  driver->pfnOpen = open;
  driver->pfnCreate = create;
  GetGDALDriverManager()->RegisterDriver(driver);
}
