# What the Windows build needs besides the shared sources: PortAudio as the
# static library that scripts/windows-build.sh cross-builds, and the Windows
# test programs in place of the GoogleTest suite (which is not cross-built).

set(TIRNWADE_PORTAUDIO_DIR "${CMAKE_BINARY_DIR}/deps/portaudio" CACHE PATH
    "Prefix of a PortAudio built for Windows (include/portaudio.h, lib/libportaudio.a)")
set(TIRNWADE_PORTAUDIO_LIB "${TIRNWADE_PORTAUDIO_DIR}/lib/libportaudio.a")
if(NOT EXISTS "${TIRNWADE_PORTAUDIO_LIB}" OR NOT EXISTS "${TIRNWADE_PORTAUDIO_DIR}/include/portaudio.h")
  message(FATAL_ERROR "No Windows PortAudio under ${TIRNWADE_PORTAUDIO_DIR}; "
                      "scripts/windows-build.sh builds one there.")
endif()

# Named like the target pkg-config makes elsewhere, so the core library links
# it the same way on every system.
add_library(PkgConfig::PORTAUDIO INTERFACE IMPORTED)
set_target_properties(PkgConfig::PORTAUDIO PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${TIRNWADE_PORTAUDIO_DIR}/include"
  INTERFACE_LINK_LIBRARIES "${TIRNWADE_PORTAUDIO_LIB};winmm;ole32;uuid;setupapi;dsound")

# GoogleTest and Google Benchmark exist here for the host only.
set(TIRNWADE_TESTS OFF CACHE BOOL "" FORCE)
set(TIRNWADE_BENCH OFF CACHE BOOL "" FORCE)

add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/../tests/windows ${CMAKE_BINARY_DIR}/tests-windows)
