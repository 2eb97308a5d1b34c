# What `cmake --install` puts where, and the packages made from it:
# a Debian package on Linux, a zip for Windows. Included after hub/, so
# lampsrv-hub is installed and packaged too when it is built.

# The package's maintainer, "Name <address>"; set it for your own builds
# with -DLAMPSRV_MAINTAINER="...". It also signs the Debian changelog.
set(LAMPSRV_MAINTAINER "lampsrv developers <lampsrv@example.org>"
    CACHE STRING "Maintainer of the packages, as Name <address>")

set(CPACK_PACKAGE_NAME lampsrv)
set(CPACK_PACKAGE_VENDOR "the lampsrv developers")
set(CPACK_PACKAGE_CONTACT "${LAMPSRV_MAINTAINER}")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # The zip holds the exe, the README, the licence and the example house
  # file side by side, ready to run from a console in that folder.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "Switch X10 modules through a CM17A transmitter")
  install(TARGETS lampsrv RUNTIME DESTINATION .)
  install(FILES README.md LICENSE examples/lampsrv.xml DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME lampsrv-${PROJECT_VERSION}-win32)
  include(CPack)
  return()
endif()

include(GNUInstallDirs)

# The Debian changelog names the version it describes last: it must be the
# one being built.
file(STRINGS dist/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^lampsrv \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "dist/changelog begins \"${changelog_top}\", "
                      "not an entry for lampsrv ${PROJECT_VERSION}")
endif()

# Man pages and the changelog go in compressed, as Debian wants them, with
# `gzip -9n` (no name, no time stamp) so the same sources give the same
# bytes.
find_program(LAMPSRV_GZIP gzip REQUIRED)
set(lampsrv_gzipped)
function(lampsrv_gzip source output)
  get_filename_component(plain ${output} NAME_WLE)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${output}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${plain}
    COMMAND ${LAMPSRV_GZIP} -9nf ${plain}
    DEPENDS ${source}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    VERBATIM)
  set(lampsrv_gzipped ${lampsrv_gzipped} ${CMAKE_CURRENT_BINARY_DIR}/${output}
      PARENT_SCOPE)
endfunction()

configure_file(dist/changelog debian/changelog @ONLY)
lampsrv_gzip(${CMAKE_CURRENT_BINARY_DIR}/debian/changelog changelog.gz)
lampsrv_gzip(${PROJECT_SOURCE_DIR}/dist/lampsrv.1 lampsrv.1.gz)
if(TARGET lampsrv-hub)
  lampsrv_gzip(${PROJECT_SOURCE_DIR}/dist/lampsrv-hub.1 lampsrv-hub.1.gz)
endif()
add_custom_target(lampsrv_docs ALL DEPENDS ${lampsrv_gzipped})

set(etc ${CMAKE_INSTALL_FULL_SYSCONFDIR})
set(docdir ${CMAKE_INSTALL_DOCDIR})
install(TARGETS lampsrv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lampsrv.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES examples/lampsrv.xml README.md ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
        DESTINATION ${docdir})
install(FILES docs/lampsrv.md DESTINATION ${docdir})
if(TARGET lampsrv-hub)
  install(FILES docs/hub.md docs/home-assistant.md docs/remote.png
          DESTINATION ${docdir})
endif()
install(FILES LICENSE DESTINATION ${docdir} RENAME copyright)

# The services: units, settings and config files. /etc and the systemd
# directory are where the system looks, whatever the prefix. Upgrades keep
# the conffiles, the user's edits.
configure_file(dist/lampsrv.service.in lampsrv.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lampsrv.service
        DESTINATION lib/systemd/system)
install(FILES dist/lampsrv.default DESTINATION ${etc}/default RENAME lampsrv)
install(FILES examples/lampsrv.xml DESTINATION ${etc}/lampsrv)
set(conffiles ${etc}/default/lampsrv ${etc}/lampsrv/lampsrv.xml)

set(summary "X10 CM17A transmitter driver and TCP command server")
set(description
    "lampsrv switches X10 lamp and appliance modules through a CM17A radio\n"
    "transmitter on a serial port: from the command line, or as a small TCP\n"
    "server that phones, scripts and home-automation hubs reach to switch a\n"
    "unit or to fetch the named pages of units of the house file. The\n"
    "lampsrv service runs the server on a serial port and a TCP port of its\n"
    "settings, for this machine and the private networks alone.")

if(TARGET lampsrv-hub)
  install(TARGETS lampsrv-hub RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lampsrv-hub.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  configure_file(dist/lampsrv-hub.service.in lampsrv-hub.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lampsrv-hub.service
          DESTINATION lib/systemd/system)
  install(FILES dist/lampsrv-hub.default
          DESTINATION ${etc}/default RENAME lampsrv-hub)
  install(FILES dist/lampsrv-hub.toml DESTINATION ${etc}/lampsrv)
  list(APPEND conffiles ${etc}/default/lampsrv-hub ${etc}/lampsrv/lampsrv-hub.toml)

  set(summary "X10 CM17A command server, web remote and Home Assistant bridge")
  list(APPEND description
       "\n\n"
       "lampsrv-hub, beside it, serves a web remote for phones and a JSON API\n"
       "with live events, and bridges the units to Home Assistant over MQTT\n"
       "discovery, sending their commands through the lampsrv server. The\n"
       "lampsrv-hub service runs it on the home network.")
endif()

string(CONCAT description ${description})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${summary}")
set(CPACK_PACKAGE_DESCRIPTION "${description}")

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LAMPSRV_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
list(JOIN conffiles "\n" conffiles)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles "${conffiles}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles)
include(CPack)
