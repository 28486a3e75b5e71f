# What the tests of a cross build start in place of a cross-built program:
# a host launcher that runs it under qemu (cmake/qemu_launcher.c).
#
#   tirnwade_runnable(TARGET VAR)   sets VAR to the path a test may execute
#
# Outside a cross build with an emulator, that is the program itself.
function(tirnwade_runnable target var)
  if(NOT CMAKE_CROSSCOMPILING OR NOT TIRNWADE_QEMU)
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  set(launcher ${CMAKE_BINARY_DIR}/emulated/${target})
  if(NOT TARGET ${target}_emulated)
    find_program(TIRNWADE_HOST_CC NAMES cc gcc REQUIRED)
    add_custom_command(
      OUTPUT ${launcher}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/emulated
      COMMAND ${TIRNWADE_HOST_CC} -std=c99 -O2 -static -Wall -Wextra
              "-DTIRNWADE_QEMU=\"${TIRNWADE_QEMU}\""
              "-DTIRNWADE_TARGET=\"$<TARGET_FILE:${target}>\""
              -o ${launcher} ${CMAKE_SOURCE_DIR}/cmake/qemu_launcher.c
      DEPENDS ${CMAKE_SOURCE_DIR}/cmake/qemu_launcher.c
      VERBATIM)
    add_custom_target(${target}_emulated ALL DEPENDS ${launcher})
    add_dependencies(${target}_emulated ${target})
  endif()
  set(${var} ${launcher} PARENT_SCOPE)
endfunction()
