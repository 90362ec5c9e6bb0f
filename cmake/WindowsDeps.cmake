# Third-party libraries of the Windows cross build, under the names the layers
# link to on Linux. scripts/build-windows prepares HV_WINDEPS_DIR: include/ with
# the staged headers, lib/ with the static libraries built from Debian sources.
set(HV_WINDEPS_DIR "" CACHE PATH "Staged Windows dependencies (made by scripts/build-windows)")
if(NOT EXISTS "${HV_WINDEPS_DIR}/include/curl/curl.h" OR NOT EXISTS "${HV_WINDEPS_DIR}/lib/libcurl.a")
  message(FATAL_ERROR "HV_WINDEPS_DIR does not hold the Windows libraries; build through scripts/build-windows")
endif()
set(_inc "${HV_WINDEPS_DIR}/include")

find_package(Threads REQUIRED)

add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${HV_WINDEPS_DIR}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_inc}"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  # Schannel TLS and the Windows socket and certificate APIs it sits on.
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;secur32;iphlpapi;advapi32")

add_library(PkgConfig::UTF8PROC STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::UTF8PROC PROPERTIES
  IMPORTED_LOCATION "${HV_WINDEPS_DIR}/lib/libutf8proc.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_inc}"
  INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)

# The whole cpp-httplib header (no TLS: it only serves the loopback callback).
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_inc}"
  INTERFACE_LINK_LIBRARIES "ws2_32;Threads::Threads")

foreach(t nlohmann_json::nlohmann_json CLI11::CLI11)
  add_library(${t} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${t} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_inc}")
endforeach()

# {fmt} header-only: no library of it to build for Windows.
add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_inc}"
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
