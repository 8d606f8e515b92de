# kzv_add_gtest(NAME SOURCE LIBS...): a GoogleTest program NAME built from
# SOURCE and linked with LIBS, its tests found by ctest and run with
# KZV_TEST_TMPDIR set to a scratch folder in the current build folder.
include_guard(DIRECTORY)   # the GTest targets are seen per folder
find_package(GTest REQUIRED)
include(GoogleTest)

function(kzv_add_gtest name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest_main GTest::gmock)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tmp)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KZV_TEST_TMPDIR=${CMAKE_CURRENT_BINARY_DIR}/tmp")
endfunction()
