# The manual pages, made at build time by help2man from each program's own
# --help and --version, with the sections help cannot hold (what the program
# does in detail, its environment, files, exit statuses, related pages) from
# docs/man/PROGRAM.h2m. An option added to a program is then in its page.
#
# Running the programs is what makes this work; a build for another
# architecture would have to bring its pages from a native one.
option(ZORVANE_MAN_PAGES "generate the manual pages with help2man" ON)
set(ZORVANE_MAN_PAGES_DIR ${CMAKE_BINARY_DIR}/man)
set(ZORVANE_MAN_PAGES_BUILT)
if(ZORVANE_MAN_PAGES)
  find_program(HELP2MAN help2man REQUIRED)
  foreach(program IN LISTS ZORVANE_INSTALLED_PROGRAMS)
    if(NOT TARGET ${program})
      continue()
    endif()
    set(include ${CMAKE_SOURCE_DIR}/docs/man/${program}.h2m)
    set(page ${ZORVANE_MAN_PAGES_DIR}/${program}.1)
    # In a sanitizer build the leak checker would only slow a program that
    # prints its help and exits.
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ZORVANE_MAN_PAGES_DIR}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
              ${HELP2MAN} --no-info --section=1 "--manual=User Commands"
              --include=${include} --output=${page} $<TARGET_FILE:${program}>
      DEPENDS ${program} ${include}
      COMMENT "Generating the manual page of ${program}"
      VERBATIM)
    list(APPEND ZORVANE_MAN_PAGES_BUILT ${page})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${ZORVANE_MAN_PAGES_BUILT})
endif()
