# Cross-builds 64-bit Windows console programs with Debian's mingw-w64.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# The posix thread model is the one whose libstdc++ has std::thread and
# std::mutex; the win32 model's GCC 12 lacks both.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TIRNWADE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TIRNWADE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TIRNWADE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TIRNWADE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TIRNWADE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: the GCC runtime, libstdc++ and winpthreads are
# linked in, so nothing but system DLLs has to travel with it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Cross-built programs are run through wine when one is at hand.
find_program(TIRNWADE_WINE wine)
if(TIRNWADE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TIRNWADE_WINE})
endif()
