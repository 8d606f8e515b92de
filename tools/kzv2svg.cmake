# kzv2svg: renders KZV files as SVG on top of kzvdecode. The renderer is a
# static library so that its tests can call it directly.
add_library(kzvsvg STATIC svg/svgrender.cpp svg/png.cpp)
target_include_directories(kzvsvg PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>)
target_link_libraries(kzvsvg PUBLIC kzvdecode PRIVATE kzvscene kzvstyle ZLIB::ZLIB)
target_compile_features(kzvsvg PUBLIC cxx_std_20)

add_executable(kzv2svg kzv2svg.cpp)
target_link_libraries(kzv2svg PRIVATE kzvsvg)
target_compile_definitions(kzv2svg PRIVATE KZV_VERSION_STRING="${PROJECT_VERSION}")

# The test directory is configured after this one; its SVG tests are wired up
# once the whole project has been read.
function(kzv_svg_wire_tests)
  if(NOT KZV_BUILD_TESTS)
    return()
  endif()
  foreach(prefix test_decode_svg test_roundtrip_svg test_decode_budget)
    file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${prefix}*.cpp)
    foreach(src ${sources})
      get_filename_component(name ${src} NAME_WE)
      if(TARGET ${name})
        target_link_libraries(${name} PRIVATE kzvsvg ZLIB::ZLIB)
        target_compile_definitions(${name} PRIVATE KZV2SVG_EXE="$<TARGET_FILE:kzv2svg>")
        add_dependencies(${name} kzv2svg)
      endif()
    endforeach()
  endforeach()
  # The budget tests run kzvdump on crafted files too.
  if(TARGET test_decode_budget)
    target_compile_definitions(test_decode_budget PRIVATE KZVDUMP_EXE="$<TARGET_FILE:kzvdump>")
    add_dependencies(test_decode_budget kzvdump)
  endif()
  # The example drawing renders to well-formed SVG that rsvg-convert draws.
  if(TARGET kzvdemo)
    add_test(NAME kzv2svg_demo_svg
      COMMAND sh ${PROJECT_SOURCE_DIR}/tools/svg/check_demo_svg.sh
              $<TARGET_FILE:kzvdemo> $<TARGET_FILE:kzv2svg> ${PROJECT_BINARY_DIR}/tools/demo-check)
    set_tests_properties(kzv2svg_demo_svg PROPERTIES SKIP_RETURN_CODE 77)
  endif()
  # kzv2svg's bytes for a table of files stay what they were.
  if(TARGET kzvdemo AND TARGET kzvmap AND TARGET kzvchart AND TARGET kzvregions AND TARGET kzvsymbols)
    add_test(NAME kzv2svg_digests
      COMMAND bash ${PROJECT_SOURCE_DIR}/tools/svg/check_svg_digests.sh
              $<TARGET_FILE:kzv2svg> $<TARGET_FILE_DIR:kzvdemo> ${PROJECT_BINARY_DIR}/tools/svg-digests)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kzv_svg_wire_tests)
