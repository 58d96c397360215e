# Debian packages of the three install components, built with cpack -G DEB (scripts/package.sh):
#   runtime -> libplovant03-1     the shared library (SONAME libplovant03.so.1)
#   dev     -> libplovant03-dev   headers, pkg-config file, CMake package, the .so link
#   tool    -> plovant03          the command, its manual page, the udev rules
# Configure with -DCMAKE_INSTALL_PREFIX=/usr so that the library lands in the multiarch
# directory, as Debian's own libraries do.

set(PLOVANT03_PACKAGE_MAINTAINER "plovant03 maintainers <maintainers@plovant03.example>"
  CACHE STRING "Maintainer field of the Debian packages and their changelog")
set(PLOVANT03_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the packages")
set(_deb_version "${PROJECT_VERSION}-${PLOVANT03_PACKAGE_RELEASE}")

# Every package carries the copyright file and the Debian changelog in its own doc directory.
set(_deb_docs ${PROJECT_BINARY_DIR}/debian)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${_deb_docs}/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${_deb_docs}/changelog.Debian.gz
  COMMAND gzip -9nkf ${_deb_docs}/changelog.Debian
  DEPENDS ${_deb_docs}/changelog.Debian)
add_custom_target(plovant03_deb_docs ALL DEPENDS ${_deb_docs}/changelog.Debian.gz)
foreach(_pair runtime:libplovant03-1 dev:libplovant03-dev tool:plovant03)
  string(REPLACE ":" ";" _pair "${_pair}")
  list(GET _pair 0 _component)
  list(GET _pair 1 _package)
  if(_component STREQUAL "tool" AND NOT (PLOVANT03_BUILD_TOOLS AND NOT WIN32))
    continue()
  endif()
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${_deb_docs}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package} COMPONENT ${_component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plovant03)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${PLOVANT03_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(PLOVANT03_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tool)
endif()

set(CPACK_DEBIAN_PACKAGE_RELEASE ${PLOVANT03_PACKAGE_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE plovant03)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Files of the package's own permissions (0644 for shlibs and triggers), whatever the umask.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# A description's first line is the synopsis; CPack indents the rest and turns an empty
# line into the " ." of a new paragraph.
set(_deb_about "plovant03 writes firmware into barcode scanners attached to RS-232 ports, USB
virtual COM ports and USB HID. It verifies a MOCF firmware file (its record
tree, compatible products and SHA-1 digest), identifies the scanner, checks
that the file fits it, sends the image with VELTRAN, an XMODEM-derived block
protocol, and follows the scanner through its reboot until it is back on line.
")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libplovant03-1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The shlibs file: a host built against this version needs at least this version.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "firmware flashing library for barcode scanners
${_deb_about}
This package contains the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libplovant03-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libplovant03-1 (= ${_deb_version})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "firmware flashing library for barcode scanners - development files
${_deb_about}
This package contains what a host application is built against: the C and
C++ headers, the pkg-config file and the CMake package.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME plovant03)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
# dpkg-shlibdeps finds libc, libstdc++ and libudev; the library of this build is not
# installed, so it is looked up in the build tree and its dependency is the one the
# library's shlibs file gives.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libplovant03-1 (>= ${_deb_version})")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "command-line firmware flasher for barcode scanners
${_deb_about}
This package contains the plovant03 command (flash, info, list, and a
simulated scanner for trying it without hardware), its manual page, and udev
rules that let the logged-in user reach a scanner's HID device.")

include(CPack)
