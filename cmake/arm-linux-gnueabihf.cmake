# 32-bit ARM Linux with hardware floating point (Debian armhf: ARMv7, e.g. a
# Raspberry Pi 2, or a Pi 3 or 4 running a 32-bit system).
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(TIRNWADE_CROSS_TRIPLE arm-linux-gnueabihf)
set(TIRNWADE_CROSS_PROCESSOR armv7l)
set(TIRNWADE_CROSS_QEMU qemu-arm-static)
set(TIRNWADE_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# GCC notes that passing some structures changed in GCC 7.1; everything here
# is built by one compiler, so the note speaks of nothing that can happen.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
