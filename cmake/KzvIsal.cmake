# Whether the stream layer compresses with ISA-L's igzip (Debian
# libisal-dev). The option KZV_WITH_ISAL is AUTO, ON or OFF; the outcome is
# KZV_USE_ISAL (ON or OFF), with KZV_ISAL_INCLUDE_DIR and KZV_ISAL_LIBRARY.
#
# AUTO, the default, follows what is installed at every configure, so a
# build folder made before ISA-L was installed takes it up at its next
# configure (and one whose ISA-L was removed falls back to zlib). ON and OFF
# are the user's and are kept; ON without ISA-L is an error.

set(kzv_isal_doc "Compress output with ISA-L's igzip: AUTO (where it is installed), ON or OFF (zlib)")
# A folder configured before the option had AUTO holds it as a plain ON or
# OFF, which was the default of the time (an option's default stayed as the
# first configure found it): such a folder follows detection from now on.
if(DEFINED CACHE{KZV_WITH_ISAL} AND DEFINED CACHE{KZV_ISAL_INCLUDE_DIR} AND NOT DEFINED CACHE{KZV_USE_ISAL})
  set(KZV_WITH_ISAL AUTO CACHE STRING "${kzv_isal_doc}" FORCE)
endif()
set(KZV_WITH_ISAL AUTO CACHE STRING "${kzv_isal_doc}")
set_property(CACHE KZV_WITH_ISAL PROPERTY STRINGS AUTO ON OFF)

# Found paths that have gone since the last configure are looked for again.
if(KZV_ISAL_INCLUDE_DIR AND NOT EXISTS "${KZV_ISAL_INCLUDE_DIR}/isa-l/igzip_lib.h")
  unset(KZV_ISAL_INCLUDE_DIR CACHE)
endif()
if(KZV_ISAL_LIBRARY AND NOT EXISTS "${KZV_ISAL_LIBRARY}")
  unset(KZV_ISAL_LIBRARY CACHE)
endif()
find_path(KZV_ISAL_INCLUDE_DIR isa-l/igzip_lib.h)
find_library(KZV_ISAL_LIBRARY isal)
if(KZV_ISAL_INCLUDE_DIR AND KZV_ISAL_LIBRARY)
  set(kzv_isal_found ON)
else()
  set(kzv_isal_found OFF)
endif()

if("${KZV_WITH_ISAL}" STREQUAL "AUTO")
  set(kzv_isal_use ${kzv_isal_found})
elseif(KZV_WITH_ISAL)
  if(NOT kzv_isal_found)
    message(FATAL_ERROR "KZV_WITH_ISAL is ON but ISA-L was not found (Debian: libisal-dev); "
                        "install it or configure with -DKZV_WITH_ISAL=OFF or AUTO")
  endif()
  set(kzv_isal_use ON)
else()
  set(kzv_isal_use OFF)
endif()
set(KZV_USE_ISAL ${kzv_isal_use} CACHE INTERNAL "Whether compressed output goes through igzip")
