# What `cmake --install` puts under the prefix, and the Debian package CPack
# builds from the same rules (scripts/package).
# Debian keeps documentation under the package's name.
set(CMAKE_INSTALL_DOCDIR share/doc/zorvane-encoder CACHE PATH "documentation")
include(GNUInstallDirs)

# The recovery tool may not be part of every build; it installs once it is.
set(ZORVANE_INSTALLED_PROGRAMS zorvane-encoder zorvane-feed zorvane-view zorvane-recover)
foreach(program IN LISTS ZORVANE_INSTALLED_PROGRAMS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # The pages carry the version in their title line.
    configure_file(${CMAKE_SOURCE_DIR}/docs/man/${program}.1 ${CMAKE_BINARY_DIR}/man/${program}.1 @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/man/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
  PATTERN man EXCLUDE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvane-encoder)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Zorvane developers <dev@zorvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "video encoder process of the virtual camera, with its feeder and viewer")
set(CPACK_PACKAGE_DESCRIPTION "Reads raw camera frames and recording commands on standard input, \
streams H.264 to local clients over TCP and records takes into MP4 files.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The Depends line is whatever the installed binaries link, as dpkg-shlibdeps
# finds it, so it cannot drift from the build.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS ffmpeg)  # zorvane-feed --input decodes through it
set(CPACK_STRIP_FILES ON)
include(CPack)
