# Addresses, host names and page parts that the web decisions use, kept in one
# place as settings of the build and turned into one generated header.
set(DW_EXT_UPDATE_SERVICE_PREFIX "https://clients2.google.com/service/update2"
  CACHE STRING "Browser extension store's update service: https address whose path is the update path")
set(DW_EXT_PACKAGE_HOST_PREFIX "https://clients2.googleusercontent.com"
  CACHE STRING "Host from which the extension store serves packages: https address without a path")
set(DW_ADDON_DOWNLOAD_PREFIX "https://addons.mozilla.org/firefox/downloads"
  CACHE STRING "Download path of the add-on site: https address")
set(DW_VIDEO_SITE_HOSTS "youtube.com;m.youtube.com;youtubei.googleapis.com;youtube.googleapis.com;youtube-nocookie.com"
  CACHE STRING "The video site's host names, ';'-separated (matched as parts of the host)")
set(DW_SUPPORT_PHONE "+48 22 100 20 30" CACHE STRING "Maker's support telephone number on the critical-error page")
set(DW_PRODUCT_WEBSITE "https://www.dravikweb.example" CACHE STRING "Product website on the critical-error page")
set(DW_CRITICAL_ERROR_GIF_BASE64
  "R0lGODlhZABzAPEAAMkxLf///+y2tQAAACH5BAAAAAAALAAAAABkAHMAAAL+jI+py+0Po5y02ouz3rz7D4biSJbmiabqymrCKwDyPL9t+9L6rgs3GeMJhzLfr0NMKo+YoPJJNDIhTqh1OH1Ur1xeVrHtinvfQHiMpn3TbKEU147v3qqzvE0/2e/4Ov9PkyeyB9hnUogocygXcUfC1+gYQtgVKSeo8WfJ+EFZqQXo4fn5EIpkWoqaMUrqUIg5gbgJmVk4K4mReItroQvha8Eqtnt5kQhAzFlxnBwXzPybCMtwjBwNLFHd7EyhfS07ITy2bRghLjZtVp2OcN7asB7rnQpN3mbPJl/vOv8NTo8N4D9++wTa8ncQXxqFaPQFpNYPVEGIExu448IQXbjWiBQRsTtw8UrGLh8PcFxwkuBAeBVVJrR4rCTIlgli9nqIEifCajzVPOsJtMaFkEHHNSkKdBVSnjJzLtW58ekrDlMNcqOqSSKfpi6vdr33IavVhSCIetmJhutIImvdPFL21egIsz7HkjRBVxFaLmp/krVrpe/QfHuhCD7asLCSw0rlxn3CeINULFnywp1iOU3kSZnflTHQGcpnB6GHbF6RA5CN0RQ6r2YdLPVd2J1kzzlNO7fu3bx7+/4NPLjw4cSLGz+OPLny5cybO38OPbr06dSrW49eAAA7"
  CACHE STRING "Image of the critical-error page: a 100x115 GIF, base64")

foreach(_v DW_EXT_UPDATE_SERVICE_PREFIX DW_EXT_PACKAGE_HOST_PREFIX DW_ADDON_DOWNLOAD_PREFIX DW_VIDEO_SITE_HOSTS
           DW_SUPPORT_PHONE DW_PRODUCT_WEBSITE DW_CRITICAL_ERROR_GIF_BASE64)
  if("${${_v}}" MATCHES "[\"\\\\<>&]")
    message(FATAL_ERROR "${_v} must not hold quotes, backslashes or HTML specials")
  endif()
endforeach()

string(REPLACE ";" "\", \"" _dw_video_hosts "${DW_VIDEO_SITE_HOSTS}")
set(DW_WEB_SETTINGS_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated/web/include)
file(CONFIGURE OUTPUT ${DW_WEB_SETTINGS_INCLUDE_DIR}/dw_web_settings.h CONTENT
"// Generated from the build settings (cmake/DwWebSettings.cmake). Do not edit.
#pragma once

namespace dw_web_settings {

inline constexpr const char* kExtUpdateServicePrefix = \"@DW_EXT_UPDATE_SERVICE_PREFIX@\";
inline constexpr const char* kExtPackageHostPrefix = \"@DW_EXT_PACKAGE_HOST_PREFIX@\";
inline constexpr const char* kAddonDownloadPrefix = \"@DW_ADDON_DOWNLOAD_PREFIX@\";
inline constexpr const char* kVideoSiteHosts[] = {\"${_dw_video_hosts}\"};
inline constexpr const char* kSupportPhone = \"@DW_SUPPORT_PHONE@\";
inline constexpr const char* kProductWebsite = \"@DW_PRODUCT_WEBSITE@\";
inline constexpr const char* kCriticalErrorGifBase64 = \"@DW_CRITICAL_ERROR_GIF_BASE64@\";

}  // namespace dw_web_settings
" @ONLY)
