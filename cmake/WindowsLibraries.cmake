# The libraries of the Windows build, from the folder that scripts/windows-libs
# fills (KESTRIX_WINDOWS_LIBS), as the same targets that the Linux build finds
# through its packages. The header-only libraries come from the build
# machine's Debian packages, through a folder that holds only them (the
# machine's /usr/include as a whole would bring the C library of Linux).
if(NOT IS_DIRECTORY "${KESTRIX_WINDOWS_LIBS}/lib")
  message(FATAL_ERROR "KESTRIX_WINDOWS_LIBS must name the folder that scripts/windows-libs prints")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/CrossLibraries.cmake)
set(KESTRIX_CROSS_LIBS "${KESTRIX_WINDOWS_LIBS}")
set(KESTRIX_CROSS_SCRIPT scripts/windows-libs)
kestrix_host_headers(nlohmann spdlog fmt asio asio.hpp)

# Windows 10 and later; localtime_r and the other reentrant POSIX time
# functions of the mingw-w64 runtime.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX _POSIX_THREAD_SAFE_FUNCTIONS)

kestrix_cross_static_lib(OpenSSL::Crypto libcrypto.a ws2_32 crypt32 bcrypt user32 advapi32)
kestrix_cross_static_lib(OpenSSL::SSL libssl.a OpenSSL::Crypto)
# zlib is Debian's own cross-built package (libz-mingw-w64-dev).
kestrix_cross_static_lib(ZLIB::ZLIB "/usr/${KESTRIX_MINGW}/lib/libz.a")
kestrix_cross_static_lib(CURL::libcurl libcurl.a OpenSSL::SSL ZLIB::ZLIB ws2_32 crypt32 bcrypt wldap32)
set_property(TARGET CURL::libcurl PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
kestrix_cross_static_lib(PNG::PNG libpng16.a ZLIB::ZLIB)
kestrix_cross_static_lib(PkgConfig::QRENCODE libqrencode.a)
kestrix_cross_static_lib(PkgConfig::RE2 libre2.a Threads::Threads)

# spdlog and fmt as header-only libraries: Debian's spdlog headers use the
# external fmt.
add_library(spdlog::spdlog INTERFACE IMPORTED GLOBAL)
set_target_properties(spdlog::spdlog PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${KESTRIX_HOST_HEADERS}"
  INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY;SPDLOG_FMT_EXTERNAL"
  INTERFACE_LINK_LIBRARIES Threads::Threads)

# The wx-config of the MSW build, for the find_package(wxWidgets) that follows.
set(wxWidgets_CONFIG_EXECUTABLE "${KESTRIX_WINDOWS_LIBS}/bin/wx-config")

if(KESTRIX_BUILD_TESTS)
  find_package(GTest REQUIRED CONFIG)
endif()
