# The front end's build and its embedding.
#
# With MORVIK_BUILD_UI (the default) and npm plus the front end's packages present
# (scripts/install-deps.sh runs `npm ci`), `npm run build` writes the Vite output into the build
# folder whenever a front-end source changes; otherwise a placeholder page is embedded so that
# the C++ side still builds. morvik_embed_assets turns the files into a brotli-compressed table.
option(MORVIK_BUILD_UI "Build the front end with npm (off: embed a placeholder page)" ON)

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

set(MORVIK_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(MORVIK_UI_BUILT OFF)
include(cmake/node.cmake)

if(MORVIK_BUILD_UI AND MORVIK_NPM AND MORVIK_NODE AND EXISTS ${MORVIK_UI_DIR}/node_modules)
  set(MORVIK_UI_BUILT ON)
  set(MORVIK_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
  set(_ui_stamp ${CMAKE_BINARY_DIR}/ui-dist.stamp)
  file(GLOB_RECURSE _ui_sources CONFIGURE_DEPENDS ${MORVIK_UI_DIR}/src/* ${MORVIK_UI_DIR}/public/*)
  # The build settings the page reads; a changed value rebuilds the front end.
  set(_ui_settings ${CMAKE_BINARY_DIR}/generated/ui-settings.txt)
  file(CONFIGURE OUTPUT ${_ui_settings}
       CONTENT "release notes host: ${MORVIK_RELEASE_NOTES_HOST}\nanalytics: ${MORVIK_ANALYTICS_TOKEN} ${MORVIK_ANALYTICS_HOST}\n")
  add_custom_command(
    OUTPUT ${_ui_stamp}
    COMMAND ${CMAKE_COMMAND} -E env --modify ${MORVIK_NODE_PATH} VITE_MORVIK_RELEASE_NOTES_HOST=${MORVIK_RELEASE_NOTES_HOST}
            VITE_MORVIK_ANALYTICS_TOKEN=${MORVIK_ANALYTICS_TOKEN} VITE_MORVIK_ANALYTICS_HOST=${MORVIK_ANALYTICS_HOST}
            ${MORVIK_NPM} run --silent build -- --outDir ${MORVIK_UI_DIST} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${_ui_stamp}
    WORKING_DIRECTORY ${MORVIK_UI_DIR}
    DEPENDS ${_ui_sources} ${_ui_settings} ${CMAKE_SOURCE_DIR}/icons/morvik.svg ${MORVIK_UI_DIR}/index.html ${MORVIK_UI_DIR}/package.json
            ${MORVIK_UI_DIR}/package-lock.json ${MORVIK_UI_DIR}/vite.config.ts ${MORVIK_UI_DIR}/tsconfig.json
    COMMENT "Building the front end"
    VERBATIM)
  set(_asset_dir ${MORVIK_UI_DIST})
  set(_asset_depends ${_ui_stamp})
else()
  if(MORVIK_BUILD_UI)
    message(WARNING "The front end is not built (needs node, npm and ui/node_modules: run scripts/install-deps.sh); "
                    "embedding a placeholder page")
  endif()
  set(_asset_dir ${CMAKE_SOURCE_DIR}/cmake/ui-placeholder)
  set(_asset_depends ${CMAKE_SOURCE_DIR}/cmake/ui-placeholder/index.html)
endif()

# Read back by scripts/release.sh, which packs no build without its front end.
set(MORVIK_UI_BUILT ${MORVIK_UI_BUILT} CACHE INTERNAL "Whether the embedded front end is the real one")

add_executable(morvik_embed_assets cmake/embed_assets.cpp)
target_compile_options(morvik_embed_assets PRIVATE ${MORVIK_WARNINGS})
target_link_libraries(morvik_embed_assets PRIVATE PkgConfig::BROTLIENC)

set(MORVIK_EMBEDDED_ASSETS ${CMAKE_BINARY_DIR}/generated/embedded_assets.inc)
add_custom_command(
  OUTPUT ${MORVIK_EMBEDDED_ASSETS}
  COMMAND morvik_embed_assets ${_asset_dir} ${MORVIK_EMBEDDED_ASSETS}
  DEPENDS morvik_embed_assets ${_asset_depends}
  COMMENT "Embedding the front end"
  VERBATIM)
