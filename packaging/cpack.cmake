# The Debian package (make package). Included from the top-level
# CMakeLists.txt after every install rule.

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "haltwatch")
set(CPACK_PACKAGE_VENDOR "haltwatch")
set(CPACK_PACKAGE_CONTACT "haltwatch maintainers <haltwatch@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "kill switch: shuts down or runs actions when a condition occurs")
set(CPACK_PACKAGE_DESCRIPTION
  "haltwatch watches one condition at a time (a timer running out, a USB disk
being pulled, a network link going down) and then runs staged actions:
print a message, wait, run a program, run a shell script, shut the machine
down. The configuration is one JSON file; haltwatch-check tests it without
arming anything, and the test-run switch shows what the actions would do.")
# The unit names the binary under /usr, so the prefix must be the real one
# while installing: DESTDIR holds the staging root.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The libraries the binaries link, found by dpkg-shlibdeps (none for a static
# build).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Shutdown runs the system's shutdown program; a machine without one can still
# use every other action.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd-sysv | sysvinit-core")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")

include(CPack)
