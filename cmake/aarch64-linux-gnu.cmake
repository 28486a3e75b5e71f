# 64-bit ARM Linux (Debian arm64: Raspberry Pi 3, 4 and 5 with a 64-bit system).
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(TIRNWADE_CROSS_TRIPLE aarch64-linux-gnu)
set(TIRNWADE_CROSS_PROCESSOR aarch64)
set(TIRNWADE_CROSS_QEMU qemu-aarch64-static)
set(TIRNWADE_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
