# Cross-building for 64-bit ARM Linux (a Raspberry Pi running a 64-bit Debian 12 system) on a Debian amd64 machine
# with the arm64 architecture added (scripts/bootstrap-arm64). There is no sysroot: Debian's multiarch puts the arm64
# libraries in /usr/lib/aarch64-linux-gnu and their architecture-specific headers in /usr/include/aarch64-linux-gnu,
# where the cross compiler looks by itself. Qt's code generators (moc, rcc, uic) come from the host's Qt.
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
#
# Built programs and tests run here under qemu-aarch64-static (ctest does that through the emulator below).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KEYVANE_TARGET_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${KEYVANE_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KEYVANE_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KEYVANE_TARGET_TRIPLET})

# Packages are found in the arm64 directories only; programs (the host's Qt tools, pkg-config) on the host.
set(CMAKE_FIND_ROOT_PATH /usr/lib/${KEYVANE_TARGET_TRIPLET} /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Qt's host tools (the amd64 Qt of the same version, installed beside the arm64 one).
set(QT_HOST_PATH /usr CACHE PATH "Prefix of the host's Qt")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "CMake packages of the host's Qt")

# pkg-config (hidapi) reads the arm64 .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KEYVANE_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# How ctest (and add_custom_command) runs an arm64 program here: the arm64 loader and libraries of multiarch are
# the host's own (/lib/ld-linux-aarch64.so.1, /usr/lib/aarch64-linux-gnu), so the emulator needs no prefix.
find_program(KEYVANE_QEMU_AARCH64 qemu-aarch64-static)
if(KEYVANE_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KEYVANE_QEMU_AARCH64})
endif()
