# What `cmake --install` puts where, and the packages made from it:
# a Debian package on Linux, a zip for Windows.

set(CPACK_PACKAGE_NAME lampsrv)
set(CPACK_PACKAGE_VENDOR "lampsrv developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Switch X10 modules through a CM17A transmitter, from the command line or over TCP")
set(CPACK_PACKAGE_CONTACT "lampsrv developers <lampsrv@localhost>")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # The zip holds the exe, the README and the example house file side by
  # side, ready to run from a console in that folder.
  install(TARGETS lampsrv RUNTIME DESTINATION .)
  install(FILES README.md examples/lampsrv.xml DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME lampsrv-${PROJECT_VERSION}-win32)
  include(CPack)
  return()
endif()

include(GNUInstallDirs)

install(TARGETS lampsrv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES dist/lampsrv.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES examples/lampsrv.xml README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The service: its unit, its settings and its house file. /etc and the
# systemd directory are where the system looks, whatever the prefix.
configure_file(dist/lampsrv.service.in lampsrv.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lampsrv.service
        DESTINATION lib/systemd/system)
install(FILES dist/lampsrv.default
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME lampsrv)
install(FILES examples/lampsrv.xml
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/lampsrv)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
# The settings and the house file are the user's: upgrades keep them.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles
     "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/lampsrv\n"
     "${CMAKE_INSTALL_FULL_SYSCONFDIR}/lampsrv/lampsrv.xml\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles)
include(CPack)
