# Install rules: the library, its public headers under include/kzvwriter/, a
# CMake package (find_package(kzvwriter CONFIG) -> kzvwriter::kzvwriter) and a
# pkg-config file. Included from the top-level CMakeLists.txt after the library
# targets exist.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The lower modules have generic header names (ptarray.h, larray.h, ...), so
# every public header goes into a folder of its own and clients name it with
# that folder: #include <kzvwriter/kzvwriter.h>, #include <kzvwriter/kzv.hpp>.
# Only the parent folder is on the include path, in the installed package, in
# the pkg-config flags and in the build tree (also for a parent project that
# adds this one with add_subdirectory), so the generic names never reach a
# client's include path.
set(KZV_INSTALL_HEADERDIR ${CMAKE_INSTALL_INCLUDEDIR}/kzvwriter)
set(KZV_BUILD_INTERFACE_DIR ${PROJECT_BINARY_DIR}/interface)
file(MAKE_DIRECTORY ${KZV_BUILD_INTERFACE_DIR})
if(NOT EXISTS ${KZV_BUILD_INTERFACE_DIR}/kzvwriter)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/include ${KZV_BUILD_INTERFACE_DIR}/kzvwriter SYMBOLIC)
endif()
target_include_directories(kzvwriter INTERFACE
  $<BUILD_INTERFACE:${KZV_BUILD_INTERFACE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# Install rules by default only when this is the top-level project.
option(KZV_INSTALL "Generate the install rules" ${PROJECT_IS_TOP_LEVEL})
if(NOT KZV_INSTALL)
  return()
endif()

get_target_property(KZV_LIBRARY_TYPE kzvwriter TYPE)
if(KZV_LIBRARY_TYPE STREQUAL "STATIC_LIBRARY")
  # The archive holds C++ objects: a client linking it with a C compiler
  # needs the C++ runtime as well (the shared library carries it itself).
  target_link_libraries(kzvwriter INTERFACE $<INSTALL_INTERFACE:stdc++>)
  # The stream layer in the archive compresses with ISA-L where built with it.
  if(KZV_USE_ISAL)
    target_link_libraries(kzvwriter INTERFACE $<INSTALL_INTERFACE:isal>)
  endif()
endif()

install(TARGETS kzvwriter EXPORT kzvwriterTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/
  DESTINATION ${KZV_INSTALL_HEADERDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
# Headers generated at configure time (the version macros).
if(EXISTS ${PROJECT_BINARY_DIR}/include)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/include/
    DESTINATION ${KZV_INSTALL_HEADERDIR} COMPONENT development
    FILES_MATCHING PATTERN "*.h")
endif()

set(KZV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kzvwriter)
install(EXPORT kzvwriterTargets NAMESPACE kzvwriter::
  DESTINATION ${KZV_INSTALL_CMAKEDIR} COMPONENT development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kzvwriterConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kzvwriterConfig.cmake
  INSTALL_DESTINATION ${KZV_INSTALL_CMAKEDIR})
# The major version is the SONAME: any 1.x satisfies a request for 1.y, y <= x.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kzvwriterConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kzvwriterConfig.cmake
              ${PROJECT_BINARY_DIR}/kzvwriterConfigVersion.cmake
  DESTINATION ${KZV_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config. The prefix is found from the .pc file's own place, so that an
# installed tree keeps working when it is moved or staged (cmake --install
# --prefix, DESTDIR).
set(KZV_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KZV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(KZV_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(KZV_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH KZV_PC_UP /kzvprefix/${KZV_PKGCONFIG_DIR} /kzvprefix)
  string(REGEX REPLACE "/$" "" KZV_PC_UP "${KZV_PC_UP}")
  set(KZV_PC_PREFIX "\${pcfiledir}/${KZV_PC_UP}")
  set(KZV_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(KZV_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# A static archive needs what the library itself links: zlib, the maths
# library and the C++ runtime.
if(KZV_LIBRARY_TYPE STREQUAL "STATIC_LIBRARY")
  set(KZV_PC_LIBS_PRIVATE "-lm -lstdc++")
  if(KZV_USE_ISAL)
    string(APPEND KZV_PC_LIBS_PRIVATE " -lisal")
  endif()
else()
  set(KZV_PC_LIBS_PRIVATE "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kzvwriter.pc.in
  ${PROJECT_BINARY_DIR}/kzvwriter.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kzvwriter.pc
  DESTINATION ${KZV_PKGCONFIG_DIR} COMPONENT development)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development OPTIONAL)
