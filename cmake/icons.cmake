# The application icons, rendered at build time from icons/morvik.svg: the five bundle files
# (32x32.png, 128x128.png, 128x128@2x.png, icon.icns, icon.ico) in <build>/icons, the window's
# default icon compiled into the executable as a resource, and the desktop entry with its PNG
# icons for `cmake --install`.
find_program(MORVIK_RSVG rsvg-convert REQUIRED)
find_program(MORVIK_PNG2ICNS png2icns REQUIRED)
find_program(MORVIK_GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

set(MORVIK_ICON_SOURCE ${CMAKE_SOURCE_DIR}/icons/morvik.svg)
set(MORVIK_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
file(MAKE_DIRECTORY ${MORVIK_ICON_DIR}/render)

add_executable(morvik_make_ico cmake/make_ico.cpp)
target_compile_options(morvik_make_ico PRIVATE ${MORVIK_WARNINGS})

# One PNG per size that any of the files needs.
set(_icon_pngs)
foreach(size 16 32 48 128 256 512 1024)
  set(_png ${MORVIK_ICON_DIR}/render/${size}.png)
  add_custom_command(
    OUTPUT ${_png}
    COMMAND ${MORVIK_RSVG} -w ${size} -h ${size} -o ${_png} ${MORVIK_ICON_SOURCE}
    DEPENDS ${MORVIK_ICON_SOURCE}
    VERBATIM)
  list(APPEND _icon_pngs ${_png})
endforeach()

set(_r ${MORVIK_ICON_DIR}/render)
add_custom_command(
  OUTPUT ${MORVIK_ICON_DIR}/32x32.png ${MORVIK_ICON_DIR}/128x128.png ${MORVIK_ICON_DIR}/128x128@2x.png
  COMMAND ${CMAKE_COMMAND} -E copy ${_r}/32.png ${MORVIK_ICON_DIR}/32x32.png
  COMMAND ${CMAKE_COMMAND} -E copy ${_r}/128.png ${MORVIK_ICON_DIR}/128x128.png
  COMMAND ${CMAKE_COMMAND} -E copy ${_r}/256.png ${MORVIK_ICON_DIR}/128x128@2x.png
  DEPENDS ${_r}/32.png ${_r}/128.png ${_r}/256.png
  VERBATIM)
add_custom_command(
  OUTPUT ${MORVIK_ICON_DIR}/icon.icns
  COMMAND ${MORVIK_PNG2ICNS} ${MORVIK_ICON_DIR}/icon.icns ${_r}/16.png ${_r}/32.png ${_r}/48.png ${_r}/128.png
          ${_r}/256.png ${_r}/512.png ${_r}/1024.png
  DEPENDS ${_icon_pngs}
  VERBATIM)
add_custom_command(
  OUTPUT ${MORVIK_ICON_DIR}/icon.ico
  COMMAND morvik_make_ico ${MORVIK_ICON_DIR}/icon.ico ${_r}/16.png ${_r}/32.png ${_r}/48.png ${_r}/256.png
  DEPENDS morvik_make_ico ${_r}/16.png ${_r}/32.png ${_r}/48.png ${_r}/256.png
  VERBATIM)
add_custom_target(morvik_icons ALL
  DEPENDS ${MORVIK_ICON_DIR}/32x32.png ${MORVIK_ICON_DIR}/128x128.png ${MORVIK_ICON_DIR}/128x128@2x.png
          ${MORVIK_ICON_DIR}/icon.icns ${MORVIK_ICON_DIR}/icon.ico)

# The window icon: the 32 x 32 image as a resource that the window backend adds to the icon
# theme under the application identifier.
configure_file(cmake/window_icon.gresource.xml.in ${MORVIK_ICON_DIR}/window_icon.gresource.xml @ONLY)
set(MORVIK_WINDOW_ICON_SOURCE ${CMAKE_BINARY_DIR}/generated/window_icon_resource.c)
add_custom_command(
  OUTPUT ${MORVIK_WINDOW_ICON_SOURCE}
  COMMAND ${MORVIK_GLIB_COMPILE_RESOURCES} --sourcedir=${MORVIK_ICON_DIR} --generate-source --manual-register
          --c-name=morvik_window_icon --target=${MORVIK_WINDOW_ICON_SOURCE}
          ${MORVIK_ICON_DIR}/window_icon.gresource.xml
  DEPENDS ${MORVIK_ICON_DIR}/window_icon.gresource.xml ${MORVIK_ICON_DIR}/32x32.png
  VERBATIM)

configure_file(config/app.desktop.in ${CMAKE_BINARY_DIR}/generated/${MORVIK_IDENTIFIER}.desktop @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/${MORVIK_IDENTIFIER}.desktop DESTINATION share/applications)
foreach(pair "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET pair 0 _file)
  list(GET pair 1 _size)
  install(FILES ${MORVIK_ICON_DIR}/${_file} DESTINATION share/icons/hicolor/${_size}/apps
          RENAME ${MORVIK_IDENTIFIER}.png)
endforeach()
