# Builds each probe target of the layer check and compares the outcome with what it expects:
# "refused" probes include a header of a layer above (or beside) their own and must fail with the
# header not found; "allowed" probes include one below and must build.
# Run as: cmake -DBUILD_DIR=... -DPROBES="target=refused,target=allowed,..." -P check_layers.cmake
string(REPLACE "," ";" PROBES "${PROBES}")
set(failures "")
foreach(probe IN LISTS PROBES)
  string(REPLACE "=" ";" parts "${probe}")
  list(GET parts 0 target)
  list(GET parts 1 expected)
  execute_process(COMMAND ${CMAKE_COMMAND} --build "${BUILD_DIR}" --target "${target}"
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  set(text "${out}${err}")
  if(expected STREQUAL "refused")
    if(code EQUAL 0)
      list(APPEND failures "${target}: built, but its include reaches a layer it must not see")
    elseif(NOT text MATCHES "No such file or directory")
      list(APPEND failures "${target}: failed for another reason than a missing header:\n${text}")
    endif()
  elseif(NOT code EQUAL 0)
    list(APPEND failures "${target}: an include of a lower layer did not build:\n${text}")
  endif()
  message(STATUS "${target}: ${expected}")
endforeach()
if(failures)
  string(REPLACE ";" "\n" failures "${failures}")
  message(FATAL_ERROR "${failures}")
endif()
