# One include root per layer. A layer's headers are reached as "<folder>/<name>.h" through
# build/layers/<target>/<folder>, a link to the layer's own source folder, so that a target's
# include path holds exactly the layers it links (CMake passes PUBLIC include directories down
# the link graph and never up). An include of a layer above, or of one the target does not link,
# fails with "No such file or directory".

# `folder` is the name the includes use; `source_dir` the folder it stands for.
function(morvik_layer target folder source_dir)
  set(root "${CMAKE_BINARY_DIR}/layers/${target}")
  file(MAKE_DIRECTORY "${root}")
  if(NOT IS_SYMLINK "${root}/${folder}")
    file(CREATE_LINK "${source_dir}" "${root}/${folder}" SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC "${root}")
endfunction()

# A layer whose headers are reached by their bare names: its folder holds nothing else.
function(morvik_layer_flat target source_dir)
  target_include_directories(${target} PUBLIC "${source_dir}")
endfunction()

# One layer as a static library of the sources in `src/<folder>` (not its subfolders), with the
# warnings on and linked as LINK says (the target_link_libraries keywords, PUBLIC for the layers
# below it).
function(morvik_add_layer target folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "LINK")
  set(dir "${CMAKE_SOURCE_DIR}/src/${folder}")
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  add_library(${target} STATIC ${sources})
  morvik_layer(${target} ${folder} "${dir}")
  target_compile_options(${target} PRIVATE ${MORVIK_WARNINGS})
  target_link_libraries(${target} ${arg_LINK})
endfunction()
