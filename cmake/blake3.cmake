# BLAKE3 from the C sources that Debian's librust-blake3-dev installs (scripts/setup.sh): the
# portable code plus every x86-64 SIMD variant (or NEON on AArch64); the library picks the best
# one the CPU has at run time. Linked privately into vexlo_common, whose crypto/blake3.cpp is the
# only user of its header.
file(GLOB blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
if(NOT blake3_dirs)
  message(FATAL_ERROR "BLAKE3 C sources not found: run scripts/setup.sh (package librust-blake3-dev)")
endif()
list(SORT blake3_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET blake3_dirs 0 VEXLO_BLAKE3_DIR)

add_library(vexlo_blake3 STATIC
  ${VEXLO_BLAKE3_DIR}/blake3.c ${VEXLO_BLAKE3_DIR}/blake3_dispatch.c ${VEXLO_BLAKE3_DIR}/blake3_portable.c)
target_include_directories(vexlo_blake3 INTERFACE ${VEXLO_BLAKE3_DIR})
set_target_properties(vexlo_blake3 PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  foreach(variant sse2 sse41 avx2 avx512)
    target_sources(vexlo_blake3 PRIVATE ${VEXLO_BLAKE3_DIR}/blake3_${variant}.c)
  endforeach()
  set_source_files_properties(${VEXLO_BLAKE3_DIR}/blake3_sse2.c PROPERTIES COMPILE_OPTIONS -msse2)
  set_source_files_properties(${VEXLO_BLAKE3_DIR}/blake3_sse41.c PROPERTIES COMPILE_OPTIONS -msse4.1)
  set_source_files_properties(${VEXLO_BLAKE3_DIR}/blake3_avx2.c PROPERTIES COMPILE_OPTIONS -mavx2)
  set_source_files_properties(${VEXLO_BLAKE3_DIR}/blake3_avx512.c PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512vl")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  target_sources(vexlo_blake3 PRIVATE ${VEXLO_BLAKE3_DIR}/blake3_neon.c)
  target_compile_definitions(vexlo_blake3 PRIVATE BLAKE3_USE_NEON=1)
else()
  target_compile_definitions(vexlo_blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
