# Linux packages a user installs with the system's own tools: CPack makes a
# .deb and a .tar.gz of the component `desktop` (the production executable,
# the installer window's desktop entry and its icon). `cpack` in the build
# folder writes both; tests/packaging checks them.

install(TARGETS velmorant-setup RUNTIME DESTINATION bin COMPONENT desktop)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/online.velmorant.setup.desktop
        DESTINATION share/applications COMPONENT desktop)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/icon/velmorant.svg
        DESTINATION share/icons/hicolor/scalable/apps RENAME online.velmorant.setup.svg
        COMPONENT desktop)

set(CPACK_PACKAGE_NAME velmorant-desktop)
set(CPACK_PACKAGE_VERSION ${VELMORANT_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR Velmorant)
set(CPACK_PACKAGE_CONTACT "Velmorant <packages@velmorant.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "installs the Velmorant web application and keeps it running and up to date")
set(CPACK_PACKAGE_DESCRIPTION
    "velmorant-setup installs the Velmorant web application (a local Python service) for the\n"
    "user and runs as a per-user daemon that keeps it running and up to date, with a tray icon.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_GENERATOR DEB TGZ)
# Only the desktop component: the macOS bundle's install rules live in the
# same project.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};velmorant;desktop;/")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps names the libraries the executable links (libcurl, libzip,
# OpenSSL, libtorrent-rasterbar, the C and C++ runtimes) with their minimum
# versions. What it cannot see is named here: Qt, which only the window and
# tray modules carried inside the executable link, and its platform plugins;
# Python with venv for the web application; ffmpeg and exiftool, tools the
# web application runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "python3, python3-venv, libqt6core6, libqt6gui6, libqt6widgets6, qt6-qpa-plugins, ffmpeg, libimage-exiftool-perl")

include(CPack)
