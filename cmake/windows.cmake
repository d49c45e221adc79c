# The libraries of the Windows build, built by tools/windows/deps.sh under
# the build folder (TB_WIN_DEPS names the paths.cmake it writes), turned
# into the same targets the Linux build finds on the system: OpenSSL::SSL,
# OpenSSL::Crypto, PkgConfig::LIBSSH, CURL::libcurl, nlohmann_json,
# Boost::headers, GTest, and CRYPT_LIBRARY for bcrypt.
set(TB_WIN_DEPS "${PROJECT_BINARY_DIR}/../deps/paths.cmake" CACHE FILEPATH "paths.cmake written by tools/windows/deps.sh")
if(NOT EXISTS "${TB_WIN_DEPS}")
  message(FATAL_ERROR "no ${TB_WIN_DEPS}: run tools/windows/deps.sh first (make windows does)")
endif()
include("${TB_WIN_DEPS}")

# GCC 12 at -O3 warns -Wrestrict falsely inside std::string (as the
# benchmarks' build does on Linux); no error in this build either.
add_compile_options(-Wno-restrict)

# Everything static: the program is one .exe that needs no DLL beside it.
add_link_options(-static -static-libgcc -static-libstdc++)
# Unicode entry points of the Windows API; Windows 10 and later.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

set(OPENSSL_ROOT_DIR "${TB_WIN_OPENSSL}")
set(OPENSSL_USE_STATIC_LIBS ON)
list(APPEND CMAKE_FIND_ROOT_PATH "${TB_WIN_OPENSSL}" "${TB_WIN_CURL}" "${TB_WIN_GTEST}")
find_package(OpenSSL 3 REQUIRED)
# A static OpenSSL needs these from the system.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)

add_library(PkgConfig::LIBSSH STATIC IMPORTED)
set_target_properties(PkgConfig::LIBSSH PROPERTIES
  IMPORTED_LOCATION "${TB_WIN_LIBSSH}/lib/libssh.a"
  INTERFACE_INCLUDE_DIRECTORIES "${TB_WIN_LIBSSH}/include"
  INTERFACE_COMPILE_DEFINITIONS LIBSSH_STATIC
  INTERFACE_LINK_LIBRARIES "OpenSSL::Crypto;ws2_32;iphlpapi")

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${TB_WIN_CURL}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${TB_WIN_CURL}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ws2_32;crypt32;bcrypt")

# Header-only libraries from the build machine's own packages, reached
# through a folder that holds only them (the machine's /usr/include as a
# whole would hide the Windows C library's headers).
set(TB_WIN_HOST_HEADERS "${PROJECT_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${TB_WIN_HOST_HEADERS}")
foreach(dir nlohmann boost)
  if(NOT EXISTS "${TB_WIN_HOST_HEADERS}/${dir}")
    file(CREATE_LINK "/usr/include/${dir}" "${TB_WIN_HOST_HEADERS}/${dir}" SYMBOLIC)
  endif()
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${TB_WIN_HOST_HEADERS}")
# Asio and Beast only as headers; they need Winsock.
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${TB_WIN_HOST_HEADERS}"
  INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")

set(CRYPT_LIBRARY "${TB_WIN_BCRYPT}/lib/libtbbcrypt.a")
include_directories(SYSTEM "${TB_WIN_BCRYPT}/include")

set(GTest_DIR "${TB_WIN_GTEST}/lib/cmake/GTest")

# Every unit builds for Windows; the tests of the units listed here do too
# (the others' tests use POSIX calls of their own).
set(TB_WIN_UNITS base platform log config logbuf auth vfs session guard keys ftpd sftpd server hooks core admin cmd)
set(TB_WIN_TEST_UNITS base platform log config logbuf auth vfs session guard ftpd sftpd server hooks core admin)

