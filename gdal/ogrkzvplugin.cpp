// ogrkzvplugin.cpp - the plugin's entry point: for ogr_KZV.so GDAL looks up
// RegisterOGRKZV. The registration itself lives in the driver library.
#include "ogrkzv.h"

extern "C" __attribute__((visibility("default"))) void RegisterOGRKZV() { GDALRegister_KZV(); }
