# Cross-builds for another Linux architecture with Debian's cross toolchain
# (crossbuild-essential-ARCH) and the libraries of Debian's packages for that
# architecture, installed beside the machine's own (multiarch). Included by
# cmake/aarch64-linux-gnu.cmake and cmake/arm-linux-gnueabihf.cmake, which set
#   TIRNWADE_CROSS_TRIPLE     the GNU triplet, also the multiarch folder name
#   TIRNWADE_CROSS_PROCESSOR  CMAKE_SYSTEM_PROCESSOR
#   TIRNWADE_CROSS_QEMU       the qemu-user-static program that runs it
#   TIRNWADE_DEB_ARCH         Debian's name of the architecture
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TIRNWADE_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${TIRNWADE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TIRNWADE_CROSS_TRIPLE}-g++)
# The foreign libraries live in /usr/lib/TRIPLE beside the host's; headers
# they share with the host are the same files.
set(CMAKE_LIBRARY_ARCHITECTURE ${TIRNWADE_CROSS_TRIPLE})
set(PKG_CONFIG_EXECUTABLE ${TIRNWADE_CROSS_TRIPLE}-pkg-config CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Read by cmake/packaging.cmake: the package is for the target, not the host.
set(TIRNWADE_DEB_ARCH ${TIRNWADE_DEB_ARCH} CACHE STRING "Debian architecture of the package")

# Cross-built programs run under qemu's user-mode emulation, called directly
# (no binfmt_misc registration). They load the multiarch libraries, where the
# target's loader is too (/lib/ld-linux-*.so). Not qemu's -L with the cross
# toolchain's folder: its C library is an older build than the multiarch one
# the other libraries come with, and the mix hangs in a mutex or crashes.
find_program(TIRNWADE_QEMU ${TIRNWADE_CROSS_QEMU})
if(TIRNWADE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TIRNWADE_QEMU})
endif()
