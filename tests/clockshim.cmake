# Every test program may watch clock settings through the clock shim
# (tests/clockshim_env.h): it gets the shim's path and the shim is built first.
if(TARGET clockshim)
  get_property(test_targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  list(FILTER test_targets INCLUDE REGEX "_test$")
  foreach(name ${test_targets})
    target_compile_definitions(${name} PRIVATE TIRNWADE_CLOCKSHIM="$<TARGET_FILE:clockshim>")
    add_dependencies(${name} clockshim)
  endforeach()
endif()
