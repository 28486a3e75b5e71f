# The test against a real chronyd (tests/refclock_chrony_test.cpp) plays a
# little over three minutes of WWV in real time with its own sound server and
# daemon. Label "chrony": `ctest -L chrony`.
set(TIRNWADE_CHRONY_TESTS
  RefclockChrony.SamplesReachChronydOnlyWhileTheTimeIsTrustworthy)
if(TARGET refclock_chrony_test)
  set(chrony_labels ${CMAKE_CURRENT_BINARY_DIR}/chrony_labels.cmake)
  file(WRITE ${chrony_labels} "")
  foreach(test ${TIRNWADE_CHRONY_TESTS})
    file(APPEND ${chrony_labels}
      "set_tests_properties(${test} PROPERTIES LABELS chrony TIMEOUT 420)\n")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${chrony_labels})
endif()
