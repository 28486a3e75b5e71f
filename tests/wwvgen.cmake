# The generator's tests also run the `wwvgen` command.
if(TARGET wwvgen_test AND TARGET wwvgen-cli)
  target_compile_definitions(wwvgen_test PRIVATE WWVGEN_BINARY="$<TARGET_FILE:wwvgen-cli>")
  add_dependencies(wwvgen_test wwvgen-cli)
endif()
