# The live end-to-end tests (tests/livemode_test.cpp) carry the label "live",
# so that a stage can run just them (ctest -L live). Their names are known
# only once the test program has listed them, so the label is applied by a
# script that CTest reads after the discovered tests.
set(TIRNWADE_LIVE_TESTS
  LiveStart.NoInputDeviceEndsWithOneMessageAndNoLibraryChatter
  LiveStart.RadioAndTuningLines
  LiveCard.InvalidTimeValuesEndTheModeBeforeListening
  LiveCard.AFailedRadioConnectionStillListens
  LiveCard.AutoBandSurveysTheCarriersOnTheCardsAudio
  LiveCard.DeviceNameChoosesTheLowestNumberedMatchingInputAndCtrlCEndsCleanly
  LiveCard.ALostInputIsReportedAndReopenedWithBackOff
  LiveCapture.EachSampleIsMappedToWhenTheCardPlayedIt
  LiveBroadcast.TickSyncAndFullDecodeSetTheClockFromTheAir
  LiveBroadcast.TickSyncTakesTheSecondFromTheRadioWhenTheClockIsOff
  LiveIq.ATwoChannelCardIsDemodulatedAndDecodedOnTheCardsTimeline
  LiveIq.AutoBandCountsTheDwellInTheDemodulatedAudio)
if(TARGET livemode_test)
  # The capture path alone, run as a program of its own like tirnwade.
  add_executable(capture_probe ${CMAKE_CURRENT_SOURCE_DIR}/live/capture_probe.cpp)
  target_link_libraries(capture_probe PRIVATE tirnwade_core)
  target_compile_definitions(livemode_test PRIVATE CAPTURE_PROBE="$<TARGET_FILE:capture_probe>")
  add_dependencies(livemode_test capture_probe)
  set(live_labels ${CMAKE_CURRENT_BINARY_DIR}/live_labels.cmake)
  file(WRITE ${live_labels} "")
  foreach(test ${TIRNWADE_LIVE_TESTS})
    # Each live test starts its own sound server and plays in real time.
    file(APPEND ${live_labels}
      "set_tests_properties(${test} PROPERTIES LABELS live TIMEOUT 300)\n")
  endforeach()
  # The broadcast plays in real time: other tests at once would starve the player.
  file(APPEND ${live_labels}
    "set_tests_properties(LiveBroadcast.TickSyncAndFullDecodeSetTheClockFromTheAir PROPERTIES RUN_SERIAL TRUE)\n"
    "set_tests_properties(LiveCapture.EachSampleIsMappedToWhenTheCardPlayedIt PROPERTIES RUN_SERIAL TRUE)\n"
    "set_tests_properties(LiveBroadcast.TickSyncTakesTheSecondFromTheRadioWhenTheClockIsOff PROPERTIES RUN_SERIAL TRUE)\n"
    "set_tests_properties(LiveIq.ATwoChannelCardIsDemodulatedAndDecodedOnTheCardsTimeline PROPERTIES RUN_SERIAL TRUE)\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${live_labels})
endif()
