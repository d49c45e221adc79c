# Cross-building for Windows x86-64 with Debian's MinGW-w64 (GCC with
# POSIX threads, which std::thread and std::jthread need).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TB_MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TB_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TB_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${TB_MINGW_HOST}-windres)
set(CMAKE_AR ${TB_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TB_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TB_MINGW_HOST} ${CMAKE_FIND_ROOT_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs run on the build machine through Wine (test discovery).
find_program(TB_WINE wine)
if(TB_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TB_WINE})
endif()
