# Runs one benchmark at its small size, as the test runner does: it passes when the benchmark
# ends well and printed its figure (a pattern), whatever the figure is.
#   cmake -DBENCH=<executable> -DFIGURE=<pattern> -P run_small.cmake
set(ENV{MORVIK_BENCH_SMOKE} 1)
execute_process(COMMAND ${BENCH} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the benchmark ended with ${code}")
endif()
if(NOT out MATCHES "${FIGURE}")
  message(FATAL_ERROR "the benchmark did not print its figure (${FIGURE})")
endif()
