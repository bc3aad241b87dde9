# The browser add-ons that the service places in the browsers' machine-wide
# policy lists are settings of the build, turned into one generated header.
# Nothing logs or prints them.
set(DW_CHROME_FORCELIST_ENTRY
  "kpnhcmlbdahgjfeoekagmpbodlijnfgh;https://clients2.google.com/service/update2/crx"
  CACHE STRING "Chrome forced-installation item: extension identifier, ';', update service address")
set(DW_FIREFOX_INSTALL_URL
  "https://addons.mozilla.org/firefox/downloads/latest/dravikweb-filter/latest.xpi"
  CACHE STRING "Firefox installation item: address of the add-on package")
set(DW_FIREFOX_LOCKED_ADDON_ID
  "{6d1f0c52-9a3e-4b7d-8e21-3c5f4a9b0d17}"
  CACHE STRING "Firefox locked add-on item: the add-on identifier")

foreach(_v DW_CHROME_FORCELIST_ENTRY DW_FIREFOX_INSTALL_URL DW_FIREFOX_LOCKED_ADDON_ID)
  if("${${_v}}" MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${_v} must not hold quotes or backslashes")
  endif()
endforeach()

set(DW_ADDON_SETTINGS_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated/addon/include)
file(CONFIGURE OUTPUT ${DW_ADDON_SETTINGS_INCLUDE_DIR}/dw_addon_settings.h CONTENT
"// Generated from the build settings (cmake/DwAddonSettings.cmake). Do not edit.
// Never log or print these values.
#pragma once

namespace dw_addon_settings {

inline constexpr const char* kChromeForcelistEntry = \"@DW_CHROME_FORCELIST_ENTRY@\";
inline constexpr const char* kFirefoxInstallUrl = \"@DW_FIREFOX_INSTALL_URL@\";
inline constexpr const char* kFirefoxLockedAddonId = \"@DW_FIREFOX_LOCKED_ADDON_ID@\";

}  // namespace dw_addon_settings
" @ONLY)
