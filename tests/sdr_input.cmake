# The radio-input tests pipe the `wwvgen` command into the program.
if(TARGET sdr_input_test AND TARGET wwvgen-cli)
  target_compile_definitions(sdr_input_test PRIVATE WWVGEN_BINARY="$<TARGET_FILE:wwvgen-cli>")
  add_dependencies(sdr_input_test wwvgen-cli)
endif()
