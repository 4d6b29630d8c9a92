# lwIP, built from Debian's source package with our own options (third_party/lwip-port) and
# our patch that terminates every destination. The source is fetched into the build tree at
# configure time (scripts/fetch-lwip.sh); nothing of lwIP is kept in this repository.
set(VEXLO_LWIP_DIR ${CMAKE_BINARY_DIR}/lwip)
if(NOT EXISTS ${VEXLO_LWIP_DIR}/tree/.vexlo-patched)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-lwip.sh ${VEXLO_LWIP_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lwIP source could not be fetched (scripts/fetch-lwip.sh ${VEXLO_LWIP_DIR})")
  endif()
endif()
set(LWIP_DIR ${VEXLO_LWIP_DIR}/tree)
file(GLOB lwip_sources ${LWIP_DIR}/src/core/*.c ${LWIP_DIR}/src/core/ipv4/*.c ${LWIP_DIR}/src/core/ipv6/*.c)
add_library(vexlo_lwip STATIC ${lwip_sources})
target_include_directories(vexlo_lwip SYSTEM PUBLIC ${CMAKE_SOURCE_DIR}/third_party/lwip-port/include ${LWIP_DIR}/src/include)
target_compile_options(vexlo_lwip PRIVATE -w)
# A changed option or patch means a fresh fetch and build.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/third_party/lwip-port/any-destination.patch)
