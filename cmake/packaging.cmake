# What a system install and the Debian packages carry beyond the executables: the AppStream
# metainfo of the desktop application, the sync server's systemd unit, and the CPack settings
# of two packages, `morvik` (the desktop application: the component every other install rule
# has) and `morvik-sync-server` (the server and its unit).
include(GNUInstallDirs)

string(TIMESTAMP MORVIK_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(config/app.metainfo.xml.in ${CMAKE_BINARY_DIR}/generated/${MORVIK_IDENTIFIER}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/${MORVIK_IDENTIFIER}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The unit names the server by its installed path, which only the install knows (a staging
# prefix for the release archive, /usr for the package).
set(MORVIK_SERVER_UNIT_TEMPLATE ${CMAKE_SOURCE_DIR}/config/morvik-sync-server.service.in)
install(CODE "
  set(MORVIK_SERVER_EXECUTABLE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/morvik-sync-server\")
  configure_file(\"${MORVIK_SERVER_UNIT_TEMPLATE}\"
                 \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/morvik-sync-server.service\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/morvik-sync-server.service\")
  " COMPONENT sync-server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvik)
set(CPACK_PACKAGE_VERSION ${MORVIK_VERSION})
set(CPACK_PACKAGE_VENDOR "Morvik developers")
set(CPACK_PACKAGE_CONTACT "Morvik developers <developers@${MORVIK_RELEASE_NOTES_HOST}>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified sync-server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${MORVIK_RELEASE_NOTES_HOST}/")
# The libraries' packages come from dpkg-shlibdeps; the rest is what the program needs at run
# time without linking it: glyphs for the Korean texts and emoji, polkitd for unlocking the
# vault, and a Secret Service. The authentication agent is the desktop's own: recommending the
# virtual package would let apt pick any agent, with a whole other desktop's libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME morvik)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_DEPENDS "fonts-noto-cjk, fonts-noto-color-emoji, polkitd | policykit-1")
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc")
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_SUGGESTS "polkit-1-auth-agent")
# CPack puts the one blank in front of each line of the long description itself.
set(CPACK_COMPONENT_UNSPECIFIED_DESCRIPTION "Daily notes on one timeline
Markdown blocks filed under calendar days, with inline code blocks, collections and locked
blocks sealed under a device key, kept in step across devices by end-to-end encrypted sync.")
set(CPACK_DEBIAN_SYNC-SERVER_PACKAGE_NAME morvik-sync-server)
set(CPACK_COMPONENT_SYNC-SERVER_DESCRIPTION "Sync server for Morvik devices
Stores the sealed records of Morvik devices (it never holds a key) in SQLite or PostgreSQL,
with a sandboxed systemd unit.")
include(CPack)
