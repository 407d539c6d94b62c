# Velmorant.app, laid out by the install step of the component `macos-bundle`:
#
#   cmake --install build --component macos-bundle --prefix OUT
#
# gives OUT/Velmorant.app/Contents/{Info.plist,PkgInfo,MacOS/velmorant-setup,
# Resources/Velmorant.icns}. The executable is the whole program: on macOS
# its Qt code is linked in, and a release build links every library that is
# not part of macOS statically (VELMORANT_STATIC_PREFIX), so the same file
# also runs as the install's canonical copy and as the self-update helper
# outside the bundle. The signature, notarisation and the .dmg are added on a
# Mac by make-dmg. The rules hold on every platform, so the layout and the
# property list are checked on Linux too; a plain `cmake --install` leaves
# the component out.

set(VELMORANT_BUNDLE_ID "online.velmorant.setup" CACHE STRING "the macOS bundle identifier")
set(VELMORANT_BUNDLE_EXECUTABLE velmorant-setup)
# The oldest macOS the build targets; the same value when none is set.
if(CMAKE_OSX_DEPLOYMENT_TARGET)
  set(VELMORANT_MACOS_MINIMUM ${CMAKE_OSX_DEPLOYMENT_TARGET})
else()
  set(VELMORANT_MACOS_MINIMUM 13.3)
endif()

set(bundle_build ${CMAKE_BINARY_DIR}/packaging/macos)
configure_file(${CMAKE_SOURCE_DIR}/packaging/macos/Info.plist.in ${bundle_build}/Info.plist @ONLY)
file(WRITE ${bundle_build}/PkgInfo "APPL????")

set(contents Velmorant.app/Contents)
install(FILES ${bundle_build}/Info.plist ${bundle_build}/PkgInfo
        DESTINATION ${contents} COMPONENT macos-bundle EXCLUDE_FROM_ALL)
install(TARGETS velmorant-setup RUNTIME DESTINATION ${contents}/MacOS
        COMPONENT macos-bundle EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/macos/Velmorant.icns
        DESTINATION ${contents}/Resources COMPONENT macos-bundle EXCLUDE_FROM_ALL)
