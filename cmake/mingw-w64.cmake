# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model, for std::thread).
#
#   cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DLV_WINDOWS_PREFIX=<prefix with OpenSSL 3, libargon2 and libjpeg-turbo, static>
#
# Boost, nlohmann-json and fmt are header-only: their headers are taken from the build machine
# (LV_WINDOWS_HEADERS, a folder holding boost/, nlohmann/ and fmt/); zlib is Debian's mingw-w64
# package. Everything is linked statically, so the programs need no DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Kept for the test projects CMake compiles while it configures.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LV_WINDOWS_PREFIX LV_WINDOWS_HEADERS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${LV_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The prefix's pkg-config files give paths relative to where they lie.
set(ENV{PKG_CONFIG_LIBDIR} "${LV_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# zlib is Debian's libz-mingw-w64-dev under /usr/x86_64-w64-mingw32: its libz.a, not the import
# library of its DLL.
set(ZLIB_USE_STATIC_LIBS ON)
