# The generator's tests also run the `wwvgen` command.
if(TARGET wwvgen_test AND TARGET wwvgen-cli)
  tirnwade_runnable(wwvgen-cli wwvgen_binary)
  target_compile_definitions(wwvgen_test PRIVATE WWVGEN_BINARY="${wwvgen_binary}")
  add_dependencies(wwvgen_test wwvgen-cli)
endif()
