# The GDAL driver's fuzzer: its open and feature loop. Included from the
# driver's build rules (gdal/CMakeLists.txt), once the driver library exists;
# kzv_add_fuzzer (fuzz/CMakeLists.txt) builds it like the others, into the
# fuzz build folder.
if(COMMAND kzv_add_fuzzer)
  kzv_add_fuzzer(ogr LIBS kzv_ogr INCLUDES ${PROJECT_SOURCE_DIR}/gdal/tests)
endif()
