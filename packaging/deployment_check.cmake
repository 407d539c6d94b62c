# Packages are for users: they must not carry the placeholder production
# deployment (hosts under .example, documentation addresses, all-zero digests),
# whose every download fails. Building and testing never stop here; making a
# package does (cpack, or `cmake --install` of the desktop or macos-bundle
# component), unless the build was configured with
# -DVELMORANT_ALLOW_PLACEHOLDER_DEPLOYMENT=ON, as the tests and the demo are.
option(VELMORANT_ALLOW_PLACEHOLDER_DEPLOYMENT
       "package the production executable even while deploy/production.json holds placeholders (tests, demo)"
       OFF)

set(_velmorant_production ${CMAKE_SOURCE_DIR}/deploy/production.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_velmorant_production} ${CMAKE_SOURCE_DIR}/deploy/placeholders.py)
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/deploy/placeholders.py ${_velmorant_production}
  OUTPUT_VARIABLE _velmorant_placeholders OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _velmorant_placeholders_status)
if(NOT _velmorant_placeholders_status EQUAL 0)
  message(FATAL_ERROR "deploy/placeholders.py could not read ${_velmorant_production}")
endif()

if(_velmorant_placeholders AND NOT VELMORANT_ALLOW_PLACEHOLDER_DEPLOYMENT)
  string(REPLACE "\n" "; " _velmorant_placeholders "${_velmorant_placeholders}")
  set(_velmorant_refusal
      "refusing to package the placeholder production deployment (deploy/production.json: ${_velmorant_placeholders}). Set the real hosts, addresses, digests and sizes there (see deploy/README.md) and configure again; or, for a package that is not for users (tests, the demo), configure with -DVELMORANT_ALLOW_PLACEHOLDER_DEPLOYMENT=ON.")
  # The first install rule of each package's component: nothing is staged.
  foreach(_velmorant_component desktop macos-bundle)
    install(CODE "message(FATAL_ERROR [==[${_velmorant_refusal}]==])"
            COMPONENT ${_velmorant_component})
  endforeach()
endif()
