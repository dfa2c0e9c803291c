# The installed and packaged forms: the sync server's systemd unit, the Korean window (which
# needs the real front end), and the Debian package installed into this machine and started
# (root only; not for sanitizer builds, whose executable is no release).
add_test(NAME service_unit COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/service_unit_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(service_unit PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
if(MORVIK_UI_BUILT)
  add_test(NAME e2e.korean_window
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/korean_window_test.sh $<TARGET_FILE:morvik>
                   ${CMAKE_BINARY_DIR}/test-output)
  set_tests_properties(e2e.korean_window PROPERTIES TIMEOUT 300 RESOURCE_LOCK x_display)
  if(NOT MORVIK_SANITIZE)
    add_test(NAME e2e.deb_package
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/deb_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/test-output
                     ${MORVIK_IDENTIFIER})
    set_tests_properties(e2e.deb_package PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 RESOURCE_LOCK x_display)
  endif()
endif()
