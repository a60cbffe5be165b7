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
# The dependencies are those of the built binary, as dpkg-shlibdeps finds them, and GNU SASL:
# the program loads it by its soname when a login needs it, so dpkg-shlibdeps, which reads only
# the libraries a binary is linked with, does not see it. Its package is the one that holds the
# library built against, at least in that version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
find_program(QUILLPOST_DPKG_QUERY dpkg-query)
if(QUILLPOST_DPKG_QUERY)
  get_filename_component(gsasl_file ${GSASL_LIBRARY} REALPATH)
  execute_process(COMMAND ${QUILLPOST_DPKG_QUERY} -S ${gsasl_file}
                  OUTPUT_VARIABLE gsasl_owner RESULT_VARIABLE gsasl_owner_result ERROR_QUIET)
  if(gsasl_owner_result EQUAL 0 AND gsasl_owner MATCHES "^([^:, ]+)(:[^:, ]+)?")
    set(gsasl_package ${CMAKE_MATCH_1})
    execute_process(COMMAND ${QUILLPOST_DPKG_QUERY} -W -f=\${Version} ${CMAKE_MATCH_0}
                    OUTPUT_VARIABLE gsasl_version ERROR_QUIET)
    # "2.2.0-1+deb12u2" -> "2.2.0": the upstream version, without epoch and Debian revision.
    string(REGEX REPLACE "^([0-9]+:)?([^-]+).*$" "\\2" gsasl_version "${gsasl_version}")
    if(gsasl_version)
      set(CPACK_DEBIAN_PACKAGE_DEPENDS "${gsasl_package} (>= ${gsasl_version})")
    else()
      set(CPACK_DEBIAN_PACKAGE_DEPENDS ${gsasl_package})
    endif()
  endif()
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)
