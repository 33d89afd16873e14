# The libraries of the macOS build without Apple's SDK (cmake/macos-zig.cmake),
# from the folder of the architecture that scripts/macos-libs fills
# (KESTRIX_MACOS_LIBS), as the same targets that the Linux build finds
# through its packages. The header-only libraries (nlohmann-json, Asio) come
# from the build machine's Debian packages, through a folder that holds only
# them (the machine's /usr/include as a whole would bring the C library of
# Linux): neither has a configuration of the build machine's in its headers.
if(NOT IS_DIRECTORY "${KESTRIX_MACOS_LIBS}/lib")
  message(FATAL_ERROR "KESTRIX_MACOS_LIBS must name an architecture's folder of scripts/macos-libs")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/CrossLibraries.cmake)
set(KESTRIX_CROSS_LIBS "${KESTRIX_MACOS_LIBS}")
set(KESTRIX_CROSS_SCRIPT scripts/macos-libs)
kestrix_host_headers(nlohmann asio asio.hpp)

kestrix_cross_static_lib(OpenSSL::Crypto libcrypto.a)
kestrix_cross_static_lib(OpenSSL::SSL libssl.a OpenSSL::Crypto)
kestrix_cross_static_lib(ZLIB::ZLIB libz.a)
kestrix_cross_static_lib(CURL::libcurl libcurl.a OpenSSL::SSL)
set_property(TARGET CURL::libcurl PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
kestrix_cross_static_lib(PNG::PNG libpng16.a ZLIB::ZLIB)
kestrix_cross_static_lib(PkgConfig::QRENCODE libqrencode.a)
kestrix_cross_static_lib(PkgConfig::RE2 libre2.a Threads::Threads)

# spdlog and fmt compiled, with their own CMake packages.
find_package(spdlog REQUIRED CONFIG)

# wxWidgets' event classes, which four files of the UI-free library use, are
# compiled against the build machine's wxWidgets headers in the base
# library's configuration (wx-config --cxxflags base). No program of this
# build links those files, so no wxBase is linked: wxBase for macOS needs
# CoreFoundation, which the tool chain does not have.
execute_process(COMMAND wx-config --cxxflags base OUTPUT_VARIABLE _wx_flags
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _wx_status)
if(NOT _wx_status EQUAL 0)
  message(FATAL_ERROR "wx-config is missing: run scripts/install-deps")
endif()
separate_arguments(_wx_flags UNIX_COMMAND "${_wx_flags}")
set(wxWidgets_INCLUDE_DIRS "")
set(KESTRIX_WXBASE_DEFINITIONS "")
foreach(flag IN LISTS _wx_flags)
  if(flag MATCHES "^-I(.*)")
    list(APPEND wxWidgets_INCLUDE_DIRS "${CMAKE_MATCH_1}")
  elseif(flag MATCHES "^-D(.*)")
    list(APPEND KESTRIX_WXBASE_DEFINITIONS "${CMAKE_MATCH_1}")
  endif()
endforeach()
set(KESTRIX_WXBASE_CXX_FLAGS "")
set(KESTRIX_WXBASE_LIBRARIES "")

if(KESTRIX_BUILD_TESTS)
  find_package(GTest REQUIRED CONFIG)
endif()
