# The radio-input tests pipe the `wwvgen` command into the program.
if(TARGET sdr_input_test AND TARGET wwvgen-cli)
  tirnwade_runnable(wwvgen-cli sdr_wwvgen_binary)
  target_compile_definitions(sdr_input_test PRIVATE WWVGEN_BINARY="${sdr_wwvgen_binary}")
  add_dependencies(sdr_input_test wwvgen-cli)
endif()
