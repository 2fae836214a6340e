# What `cmake --install` puts under the prefix. The Debian packages (debian/,
# scripts/package) split the same tree into their packages; the client
# library's files are installed by clients/cpp.
include(${CMAKE_CURRENT_LIST_DIR}/install_dirs.cmake)

# The recovery tool may not be part of every build; it installs once it is.
set(ZORVANE_INSTALLED_PROGRAMS zorvane-encoder zorvane-feed zorvane-view zorvane-recover)
include(${CMAKE_CURRENT_LIST_DIR}/man_pages.cmake)
foreach(program IN LISTS ZORVANE_INSTALLED_PROGRAMS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    if(ZORVANE_MAN_PAGES)
      install(FILES ${ZORVANE_MAN_PAGES_DIR}/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
  endif()
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
  PATTERN man EXCLUDE)
