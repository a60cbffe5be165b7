# What `cmake --install` puts in place, and the Debian package that CPack makes of it.

include(GNUInstallDirs)

install(TARGETS quillpost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/doc/quillpost.cfg.example DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Manual pages go compressed where gzip is at hand (Debian expects them so); man reads either.
find_program(QUILLPOST_GZIP gzip)
set(man_pages quillpost.1 quillpost.cfg.5)
set(built_pages "")
foreach(page ${man_pages})
  string(REGEX MATCH "[0-9]$" section ${page})
  set(source ${CMAKE_SOURCE_DIR}/doc/${page})
  if(QUILLPOST_GZIP)
    set(built ${CMAKE_BINARY_DIR}/doc/${page}.gz)
    add_custom_command(OUTPUT ${built}
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${CMAKE_BINARY_DIR}/doc/${page}
      # -n keeps name and time out of the archive, so a rebuild gives the same bytes.
      COMMAND ${QUILLPOST_GZIP} -9nf ${CMAKE_BINARY_DIR}/doc/${page}
      DEPENDS ${source} VERBATIM)
  else()
    set(built ${source})
  endif()
  list(APPEND built_pages ${built})
  install(FILES ${built} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(manual_pages ALL DEPENDS ${built_pages})

# The package version follows the program's own; "0.7beta1" becomes "0.7~beta1" so that it
# sorts before the release "0.7".
file(STRINGS ${CMAKE_SOURCE_DIR}/app/run.h version_line REGEX "kVersionText = ")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" QUILLPOST_VERSION_TEXT "${version_line}")
string(REGEX REPLACE "([0-9])([a-z])" "\\1~\\2" package_version "${QUILLPOST_VERSION_TEXT}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillpost)
set(CPACK_PACKAGE_VERSION ${package_version})
set(CPACK_PACKAGE_CONTACT "Quillpost developers <dev@quillpost.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line mail sender over SMTP")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Quillpost sends one message to one recipient or to a list of recipients through an SMTP\n"
  "server. The text comes from a file, from standard input or from an editor followed by a\n"
  "one-key menu. Each recipient gets a transaction of its own over one connection, and a\n"
  "message that was not accepted by every recipient is kept.")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are those of the built binary, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)
