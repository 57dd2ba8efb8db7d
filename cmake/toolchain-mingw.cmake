# Cross-building for 64-bit Windows on a Debian amd64 machine with MinGW-w64 (GCC with POSIX threads, so std::thread
# and std::mutex work). Qt, hidapi, libjpeg-turbo and GoogleTest for Windows are not in Debian:
# scripts/bootstrap-windows builds them once from Debian's sources into a cache folder and prints its prefix, which
# this file is given as KEYVANE_WINDOWS_PREFIX (a CMake variable or the environment variable of the same name):
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw.cmake \
#         -DKEYVANE_WINDOWS_PREFIX=$(scripts/bootstrap-windows --prefix)
#
# Qt's code generators (moc, rcc, uic) come from the host's Qt of the same version. Built programs and tests run
# here under Wine (ctest does that through the emulator below).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KEYVANE_TARGET_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KEYVANE_TARGET_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KEYVANE_TARGET_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KEYVANE_TARGET_TRIPLET}-windres)

if(NOT KEYVANE_WINDOWS_PREFIX AND DEFINED ENV{KEYVANE_WINDOWS_PREFIX})
    set(KEYVANE_WINDOWS_PREFIX $ENV{KEYVANE_WINDOWS_PREFIX})
endif()
set(KEYVANE_WINDOWS_PREFIX "${KEYVANE_WINDOWS_PREFIX}" CACHE PATH "Prefix of Qt, hidapi, libjpeg-turbo and GoogleTest for Windows")
# try_compile projects see the toolchain file again, without the cache: hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KEYVANE_WINDOWS_PREFIX)

# Libraries and headers are found in the MinGW directories and the Windows prefix only; programs (the host's Qt
# tools, pkg-config) on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KEYVANE_TARGET_TRIPLET})
if(KEYVANE_WINDOWS_PREFIX)
    list(APPEND CMAKE_FIND_ROOT_PATH ${KEYVANE_WINDOWS_PREFIX})
    list(APPEND CMAKE_PREFIX_PATH ${KEYVANE_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Qt's host tools (the amd64 Qt of the same version).
set(QT_HOST_PATH /usr CACHE PATH "Prefix of the host's Qt")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "CMake packages of the host's Qt")

# pkg-config (hidapi, libturbojpeg) reads the Windows prefix's .pc files, never the host's; the prefix in them is the real one, so
# no sysroot is put in front of it.
if(KEYVANE_WINDOWS_PREFIX)
    set(ENV{PKG_CONFIG_LIBDIR} ${KEYVANE_WINDOWS_PREFIX}/lib/pkgconfig)
    set(ENV{PKG_CONFIG_PATH} "")
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# The MinGW runtime DLLs that every program built here needs beside it (or on its DLL search path).
set(KEYVANE_MINGW_RUNTIME_DIRS /usr/lib/gcc/${KEYVANE_TARGET_TRIPLET}/12-posix /usr/${KEYVANE_TARGET_TRIPLET}/lib)

# How ctest (and add_custom_command) runs a Windows program here: through Wine, with the DLL folders of Qt, hidapi
# and the MinGW runtime on its search path (see toolchain-mingw-run.sh).
# The Wine prefix is the build's own (made on first use).
find_program(KEYVANE_WINE wine)
if(KEYVANE_WINE AND KEYVANE_WINDOWS_PREFIX)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        ${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-run.sh ${KEYVANE_WINDOWS_PREFIX} ${CMAKE_BINARY_DIR}/wineprefix)
endif()
