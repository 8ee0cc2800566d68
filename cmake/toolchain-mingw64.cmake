# Cross build for Windows x64 with Debian's mingw-w64 (posix threads, so
# std::thread and std::mutex work). The static libraries the programs link
# come from scripts/build-windows-deps.sh; pass their prefix as
# -DWINDOWS_DEPS_PREFIX=... or in the environment variable of that name.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)
set(CMAKE_AR ${MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT WINDOWS_DEPS_PREFIX AND DEFINED ENV{WINDOWS_DEPS_PREFIX})
  set(WINDOWS_DEPS_PREFIX "$ENV{WINDOWS_DEPS_PREFIX}")
endif()
# try_compile projects read this file again; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WINDOWS_DEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE} ${WINDOWS_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Only the static archives exist in the prefix; prefer them over the
# import libraries of the toolchain's own DLLs.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .lib)
set(OPENSSL_USE_STATIC_LIBS TRUE)

# pkg-config must see the prefix only, never the build machine's .pc files.
if(WINDOWS_DEPS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${WINDOWS_DEPS_PREFIX}/lib/pkgconfig:${WINDOWS_DEPS_PREFIX}/share/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# Every program stands alone: libgcc, libstdc++ and winpthread go into the .exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests run under wine (gtest discovery and ctest both use this).
find_program(WINE_PROGRAM NAMES wine64 wine)
if(WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_PROGRAM})
endif()
