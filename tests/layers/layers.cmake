# The layer check: probe sources that include one header each from a given layer, built only
# by the check (tests/layers/check_layers.cmake). Each entry is layer:header:expected.
set(_layer_probes
  "morvik_base:vault.h:refused"                  # the foundation sees no package above it
  "qor_shared:shell/app.h:refused"               # the shared package sees nothing of src/
  "qor_shared:base/result.h:allowed"
  "morvik_shell:lib/app_state.h:refused"         # the shell knows nothing of notes
  "morvik_shell:vault.h:refused"
  "morvik_platform:vault/vault.h:refused"
  "morvik_vault:lib/app_state.h:refused"         # the vault knows nothing of the commands
  "morvik_vault:lib/commands.h:refused"
  "morvik_vault:platform/keychain.h:allowed"
  "app_lib:sync/manager.h:refused"               # the commands reach sync only through AppState
  "app_lib:mcp/server.h:refused"
  "app_lib:vault/vault.h:allowed"
  "morvik_sync:app/router.h:refused"
  "morvik_sync:mcp/server.h:refused"
  "morvik_sync:lib/commands.h:allowed"
  "morvik_mcp:sync/manager.h:refused"
  "morvik_app:sync/manager.h:allowed"
  "sync_server_lib:shell/app.h:refused"          # the sync server links no part of the desktop
  "sync_server_lib:vault.h:refused")
set(_layer_checks "")
foreach(_probe IN LISTS _layer_probes)
  string(REPLACE ":" ";" _parts "${_probe}")
  list(GET _parts 0 _layer)
  list(GET _parts 1 _header)
  list(GET _parts 2 _expected)
  string(MAKE_C_IDENTIFIER "layer_probe_${_layer}_${_header}" _name)
  set(_source "${CMAKE_BINARY_DIR}/layer_probes/${_name}.cpp")
  file(CONFIGURE OUTPUT "${_source}" CONTENT "#include \"${_header}\"\n")
  add_library(${_name} OBJECT EXCLUDE_FROM_ALL "${_source}")
  target_link_libraries(${_name} PRIVATE ${_layer})
  list(APPEND _layer_checks "${_name}=${_expected}")
endforeach()
# A list cannot pass through a test's command line: the check takes it joined by commas.
string(REPLACE ";" "," _layer_checks "${_layer_checks}")
add_test(NAME layers.includes_reach_only_down
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} "-DPROBES=${_layer_checks}"
                 -P ${CMAKE_SOURCE_DIR}/tests/layers/check_layers.cmake)
# It runs the build tool in this build tree: nothing else may run beside it.
set_tests_properties(layers.includes_reach_only_down PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
