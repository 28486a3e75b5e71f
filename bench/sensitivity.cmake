# The sensitivity sweep is a plain program that prints a table, not a Google
# Benchmark: it measures decoding quality, not speed.
add_executable(sensitivity_sweep ${CMAKE_CURRENT_SOURCE_DIR}/sensitivity_sweep.cpp)
target_link_libraries(sensitivity_sweep PRIVATE tirnwade_core wwvgen Threads::Threads)
