# kzv_ogrfields: OGR fields to and from the attribute records' schema and
# values (ogrkzvfields.h), a library of its own so that the driver and
# kzvtiles share it. Included by both; needs the target GDAL::GDAL.
include_guard(GLOBAL)
add_library(kzv_ogrfields STATIC ${CMAKE_CURRENT_LIST_DIR}/ogrkzvfields.cpp)
target_include_directories(kzv_ogrfields PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}>)
target_link_libraries(kzv_ogrfields PUBLIC GDAL::GDAL kzvattributes)
target_compile_features(kzv_ogrfields PUBLIC cxx_std_20)
