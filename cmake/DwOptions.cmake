# Built-in secrets and identifiers are build settings: cache variables with their
# defaults, turned into one generated header. Nothing logs or prints them.
set(DW_CONTAINER_KEY_HEX     "3c9e70b26d148fa5e2b7094d61c8a3f0" CACHE STRING "Settings-file container key (16 bytes, hex)")
set(DW_AGENT_CONFIG_KEY_HEX  "5e27d90c4a83b6f1e02d7c9b385a61f4" CACHE STRING "Agent configuration key (16 bytes, hex)")
set(DW_PASSWORD_KEY_HEX      "7a02e5c96b3f18d40c9a27e56f3b81d9" CACHE STRING "DwMsg password option key (16 bytes, hex)")
set(DW_CONTAINER_IV_HEX      "0d6b29e84c71a35f9e06b2d47a18c5e3" CACHE STRING "Shared initialisation vector (16 bytes, hex)")
set(DW_DB_CODEC_KEY_HEX      "6b3e91d0a7c42f58e1" CACHE STRING "Content-filter database codec key (9 bytes, hex)")
set(DW_DB_LEGACY_PAGE_SIZE   "1024" CACHE STRING "Page size of the older codec layout of the content-filter databases")

# "0a1b..." -> "0x0a, 0x1b, ..." with a length check.
function(_dw_hex_to_initializer hex bytes out)
  string(LENGTH "${hex}" _len)
  math(EXPR _want "${bytes} * 2")
  if(NOT _len EQUAL _want OR NOT hex MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "build setting must be ${bytes} bytes of hex, got '${hex}'")
  endif()
  string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1, " _init "${hex}")
  string(REGEX REPLACE ", $" "" _init "${_init}")
  set(${out} "${_init}" PARENT_SCOPE)
endfunction()

_dw_hex_to_initializer("${DW_CONTAINER_KEY_HEX}" 16 DW_CONTAINER_KEY_INIT)
_dw_hex_to_initializer("${DW_AGENT_CONFIG_KEY_HEX}" 16 DW_AGENT_CONFIG_KEY_INIT)
_dw_hex_to_initializer("${DW_PASSWORD_KEY_HEX}" 16 DW_PASSWORD_KEY_INIT)
_dw_hex_to_initializer("${DW_CONTAINER_IV_HEX}" 16 DW_CONTAINER_IV_INIT)
_dw_hex_to_initializer("${DW_DB_CODEC_KEY_HEX}" 9 DW_DB_CODEC_KEY_INIT)

set(DW_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated/include)
configure_file(${CMAKE_SOURCE_DIR}/src/cpp/common/generated/dw_build_settings.h.in
               ${DW_GENERATED_INCLUDE_DIR}/dw_build_settings.h @ONLY)

# The product's version (the project's), for the resource scripts' VERSIONINFO.
set(DW_VERSION_BUILD 0)
configure_file(${CMAKE_SOURCE_DIR}/src/cpp/common/generated/dw_version.h.in
               ${DW_GENERATED_INCLUDE_DIR}/dw_version.h @ONLY)
