# Node.js for the front end's build and the browser tests: the pinned one that
# scripts/install-deps.sh unpacks into build/node, else the machine's own. Searched at every
# configure (no cache), so that a build folder set up before the pinned one came uses it now.
set(MORVIK_NODE_HOME "${CMAKE_SOURCE_DIR}/build/node" CACHE PATH "Node.js for the front end (bin/node, bin/npm)")
foreach(_tool node npm)
  string(TOUPPER ${_tool} _var)
  find_program(MORVIK_${_var} ${_tool} HINTS "${MORVIK_NODE_HOME}/bin" NO_DEFAULT_PATH NO_CACHE)
  if(NOT MORVIK_${_var})
    find_program(MORVIK_${_var} ${_tool} NO_CACHE)
  endif()
endforeach()
# npm and the build tools it starts run "node" from PATH: that must be this one.
if(MORVIK_NODE)
  get_filename_component(_node_bin "${MORVIK_NODE}" DIRECTORY)
  set(MORVIK_NODE_PATH "PATH=path_list_prepend:${_node_bin}")
endif()
