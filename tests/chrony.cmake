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
  # A weak signal, below the fit's reach: six minutes of audio,
  # started up to a minute later, for the time decided across minutes to be
  # trusted and the folded ticks to follow.
  file(APPEND ${chrony_labels}
    "set_tests_properties(RefclockChrony.AWeakSignalsFoldedTicksReachChronyd "
    "PROPERTIES LABELS chrony TIMEOUT 600)\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${chrony_labels})
endif()

# The service as installed (tests/chrony/unprivileged_service.sh): the unit's
# command as an unprivileged user, through the shipped chrony example's lines,
# against chronyd; two minutes and a half of real-time audio. Host builds only.
if(TARGET wwvgen-cli AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME ChronyService.TheUnprivilegedUnitFeedsChronydThroughTheShippedExample
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/chrony/unprivileged_service.sh
            $<TARGET_FILE:tirnwade> $<TARGET_FILE:wwvgen-cli> ${CMAKE_BINARY_DIR}/chrony-unpacked)
  set_tests_properties(ChronyService.TheUnprivilegedUnitFeedsChronydThroughTheShippedExample
    PROPERTIES LABELS chrony TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
