# Finds blst (BLS12-381) and exposes it as the imported target blst::blst.
#
# Looks first under BLST_ROOT (a CMake or environment variable naming an installed blst with
# include/blst.h and lib/libblst.a), then under build-deps/blst, where scripts/setup builds
# it, then in the system paths.
set(_blst_hints)
if(BLST_ROOT)
  list(APPEND _blst_hints "${BLST_ROOT}")
endif()
if(DEFINED ENV{BLST_ROOT})
  list(APPEND _blst_hints "$ENV{BLST_ROOT}")
endif()
list(APPEND _blst_hints "${PROJECT_SOURCE_DIR}/build-deps/blst")

find_path(BLST_INCLUDE_DIR NAMES blst.h blst_aux.h HINTS ${_blst_hints} PATH_SUFFIXES include)
find_library(BLST_LIBRARY NAMES libblst.a blst HINTS ${_blst_hints} PATH_SUFFIXES lib)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(blst
  REQUIRED_VARS BLST_LIBRARY BLST_INCLUDE_DIR
  REASON_FAILURE_MESSAGE "run scripts/setup to build it, or set BLST_ROOT to an installed blst")

if(blst_FOUND AND NOT TARGET blst::blst)
  add_library(blst::blst UNKNOWN IMPORTED)
  set_target_properties(blst::blst PROPERTIES
    IMPORTED_LOCATION "${BLST_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${BLST_INCLUDE_DIR}")
endif()
mark_as_advanced(BLST_INCLUDE_DIR BLST_LIBRARY)
