# Reference documentation: the target `docs` runs Doxygen over the public
# headers (and the README as the main page) into <build>/docs/html. Without
# doxygen there is no such target and nothing else changes.
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  message(STATUS "doxygen not found: no docs target")
  return()
endif()

# Warnings (an undocumented public declaration, a broken doc command) fail the
# target, like compiler warnings, unless KZV_DOCS_WERROR is turned off.
option(KZV_DOCS_WERROR "Fail the docs target on a Doxygen warning" ${KZV_WERROR})
if(KZV_DOCS_WERROR)
  set(KZV_DOCS_WARN_AS_ERROR FAIL_ON_WARNINGS)
else()
  set(KZV_DOCS_WARN_AS_ERROR NO)
endif()

set(KZV_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
file(GLOB KZV_DOCS_HEADERS CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/include/*.h ${PROJECT_SOURCE_DIR}/include/*.hpp)
list(APPEND KZV_DOCS_HEADERS ${PROJECT_BINARY_DIR}/include/kzvversion.h)
list(JOIN KZV_DOCS_HEADERS " " KZV_DOCS_INPUT)
string(APPEND KZV_DOCS_INPUT " ${PROJECT_SOURCE_DIR}/README.md")
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${KZV_DOCS_OUTPUT}/Doxyfile @ONLY)

add_custom_target(docs
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KZV_DOCS_OUTPUT}
  COMMAND Doxygen::doxygen ${KZV_DOCS_OUTPUT}/Doxyfile
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  DEPENDS ${KZV_DOCS_HEADERS} ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/Doxyfile.in
  COMMENT "Reference documentation in ${KZV_DOCS_OUTPUT}/html"
  VERBATIM)
