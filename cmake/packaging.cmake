# What `cmake --install` puts in place, and the Debian package CPack builds
# from it (`cpack -G DEB` in the build directory; scripts/package.sh checks it).
#
#   bin/tirnwade
#   share/man/man1/tirnwade.1.gz
#   lib/systemd/system/tirnwade.service          (ExecStart points at bin/ of the prefix)
#   share/doc/tirnwade/copyright, changelog.gz
#   share/doc/tirnwade/examples/chrony-tirnwade.conf

if(WIN32)
  return()
endif()

include(GNUInstallDirs)

set(TIRNWADE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed, relative to the install prefix")
set(TIRNWADE_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/tirnwade")
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS tirnwade RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian wants manual pages and changelogs compressed with `gzip -n -9`
# (no name, no time stamp: the same bytes on every build).
find_program(TIRNWADE_GZIP gzip)
set(TIRNWADE_PACKAGING_OUT "${CMAKE_CURRENT_BINARY_DIR}/packaging")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog.in
               ${TIRNWADE_PACKAGING_OUT}/changelog @ONLY)
if(TIRNWADE_GZIP)
  add_custom_command(
    OUTPUT ${TIRNWADE_PACKAGING_OUT}/tirnwade.1.gz ${TIRNWADE_PACKAGING_OUT}/changelog.gz
    COMMAND ${TIRNWADE_GZIP} -n -9 -c ${CMAKE_CURRENT_SOURCE_DIR}/docs/tirnwade.1
            > ${TIRNWADE_PACKAGING_OUT}/tirnwade.1.gz
    COMMAND ${TIRNWADE_GZIP} -n -9 -c ${TIRNWADE_PACKAGING_OUT}/changelog
            > ${TIRNWADE_PACKAGING_OUT}/changelog.gz
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/tirnwade.1 ${TIRNWADE_PACKAGING_OUT}/changelog
    VERBATIM)
  add_custom_target(tirnwade_compressed_docs ALL
    DEPENDS ${TIRNWADE_PACKAGING_OUT}/tirnwade.1.gz ${TIRNWADE_PACKAGING_OUT}/changelog.gz)
  install(FILES ${TIRNWADE_PACKAGING_OUT}/tirnwade.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${TIRNWADE_PACKAGING_OUT}/changelog.gz DESTINATION ${TIRNWADE_DOC_DIR})
else()
  install(FILES docs/tirnwade.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${TIRNWADE_PACKAGING_OUT}/changelog DESTINATION ${TIRNWADE_DOC_DIR})
endif()

install(FILES packaging/copyright DESTINATION ${TIRNWADE_DOC_DIR})
install(FILES packaging/chrony-tirnwade.conf DESTINATION ${TIRNWADE_DOC_DIR}/examples)

# The unit names the installed binary, so it is written at install time, when
# the prefix is known (`cmake --install --prefix DIR`, or /usr under CPack).
set(TIRNWADE_UNIT_TEMPLATE "${CMAKE_CURRENT_SOURCE_DIR}/packaging/tirnwade.service.in")
set(TIRNWADE_UNIT_OUT "${TIRNWADE_PACKAGING_OUT}/tirnwade.service")
install(CODE "
  set(bindir \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${bindir}\")
    set(bindir \"\${CMAKE_INSTALL_PREFIX}/\${bindir}\")
  endif()
  file(READ \"${TIRNWADE_UNIT_TEMPLATE}\" unit)
  string(REPLACE \"@BINDIR@\" \"\${bindir}\" unit \"\${unit}\")
  file(WRITE \"${TIRNWADE_UNIT_OUT}\" \"\${unit}\")
")
install(FILES ${TIRNWADE_UNIT_OUT} DESTINATION ${TIRNWADE_SYSTEMD_UNIT_DIR})

# The Debian package. Its Depends come from what the binary links
# (dpkg-shlibdeps: libportaudio2, and libhamlib4 when Hamlib is built in).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tirnwade")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "tirnwade developers <tirnwade@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sets the clock from the shortwave time stations WWV and WWVH")
set(CPACK_PACKAGE_DESCRIPTION "\
tirnwade listens to the audio of a shortwave receiver tuned to WWV or WWVH,
finds the second ticks and decodes the 100 Hz time code. It sets the system
clock itself, or feeds chrony or ntpd as a reference clock (SHM or SOCK
driver), and can decode recordings in any format ffmpeg reads.

The package ships a systemd unit that runs the decoder as a reference clock
under an unprivileged user, and an example chrony configuration.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "hamradio")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build (cmake/debian-cross.cmake) packages for its target; the
# host's architecture is what CPack would ask dpkg for.
if(CMAKE_CROSSCOMPILING AND TIRNWADE_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${TIRNWADE_DEB_ARCH}")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "chrony | ntpsec, libhamlib-utils")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
