# Linux packages a user installs with the system's own tools: CPack makes a
# .deb and a .tar.gz of the component `desktop` (the production executable,
# the uninstall script, the installer window's desktop entry and its icon,
# the manual pages and the package's documentation). `cpack` in the build
# folder writes both; tests/packaging checks them.

install(TARGETS velmorant-setup RUNTIME DESTINATION bin COMPONENT desktop)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/velmorant-uninstall DESTINATION bin
        COMPONENT desktop)

# Debian's rules: a manual page for every executable, the copyright and the
# changelog under /usr/share/doc/<package>/, compressed with gzip -9n (no name
# or time in the header, so the package is reproducible).
set(_velmorant_linux ${CMAKE_SOURCE_DIR}/packaging/linux)
set(_velmorant_pkgdoc ${CMAKE_BINARY_DIR}/packaging/linux)
# A native package (its version has no Debian revision): its changelog is
# changelog.gz, which lintian asks for.
configure_file(${_velmorant_linux}/changelog.in ${_velmorant_pkgdoc}/changelog @ONLY)
set(_velmorant_gzipped)
foreach(_velmorant_source
        ${_velmorant_linux}/velmorant-setup.1 ${_velmorant_linux}/velmorant-uninstall.1
        ${_velmorant_pkgdoc}/changelog)
  get_filename_component(_velmorant_name ${_velmorant_source} NAME)
  add_custom_command(
    OUTPUT ${_velmorant_pkgdoc}/${_velmorant_name}.gz
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${_velmorant_source} ${_velmorant_pkgdoc}/${_velmorant_name}.gz
    DEPENDS ${_velmorant_source}
    VERBATIM)
  list(APPEND _velmorant_gzipped ${_velmorant_pkgdoc}/${_velmorant_name}.gz)
endforeach()
add_custom_target(linux_package_docs ALL DEPENDS ${_velmorant_gzipped})
install(FILES ${_velmorant_pkgdoc}/velmorant-setup.1.gz ${_velmorant_pkgdoc}/velmorant-uninstall.1.gz
        DESTINATION share/man/man1 COMPONENT desktop)
install(FILES ${_velmorant_linux}/copyright ${_velmorant_linux}/README.Debian
              ${_velmorant_pkgdoc}/changelog.gz
        DESTINATION share/doc/velmorant-desktop COMPONENT desktop)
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
# Lines of at most 79 characters, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION
    "velmorant-setup installs the Velmorant web application (a local Python\n"
    "service with a dashboard in the browser) for the user, and runs as a\n"
    "per-user daemon with a tray icon that keeps it running and up to date.\n"
    "velmorant-uninstall removes a user's installation again.")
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
