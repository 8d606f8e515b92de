# The GDAL driver's fuzzer: its open and feature loop. Included from the
# driver's build rules (gdal/CMakeLists.txt), once the driver library exists;
# like the others, a replay program runs the corpus in the test suite and
# fuzz/run.sh builds the libFuzzer program.
add_executable(fuzz_ogr_replay ${CMAKE_CURRENT_LIST_DIR}/fuzz_ogr.cpp ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp)
target_link_libraries(fuzz_ogr_replay PRIVATE kzv_ogr)
target_include_directories(fuzz_ogr_replay PRIVATE ${PROJECT_SOURCE_DIR}/gdal/tests)
add_test(NAME fuzz_ogr_corpus
  COMMAND fuzz_ogr_replay ${CMAKE_CURRENT_LIST_DIR}/corpus/ogr ${CMAKE_CURRENT_LIST_DIR}/crashes/ogr)
if(KZV_LIBFUZZER)
  add_executable(fuzz_ogr ${CMAKE_CURRENT_LIST_DIR}/fuzz_ogr.cpp)
  target_link_libraries(fuzz_ogr PRIVATE kzv_ogr)
  target_include_directories(fuzz_ogr PRIVATE ${PROJECT_SOURCE_DIR}/gdal/tests)
  target_compile_options(fuzz_ogr PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_ogr PRIVATE -fsanitize=fuzzer)
endif()
