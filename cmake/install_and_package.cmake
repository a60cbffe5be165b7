# What `cmake --install` puts in place, and the two Debian packages that CPack makes of it:
#   quillpost      (component "program") the program, its manual pages, the example
#                  configuration and the systemd user units that flush the queue;
#   quillpost-mta  (component "mta") /usr/sbin/sendmail and /usr/bin/mailq as links to it. A
#                  package of its own, since it takes the place of the system's mail transport
#                  agent: the mail of cron and every other local program then leaves through
#                  the user's SMTP server, which not everybody who wants the program wants.
#                  For the same reason a plain `cmake --install` leaves it out; `--component mta`
#                  installs it.

include(GNUInstallDirs)
# CPack packs only the components it is told of: an install() that names none belongs to the
# program's package, not to a component that no package holds.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME program)

set(mta_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillpost-mta)
set(packaging_dir ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${packaging_dir})

install(TARGETS quillpost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
# What Debian's dh_strip removes beyond the symbols: the compiler's notes, which the program
# does not need to run. Only when stripping (cmake --install --strip, and CPack here).
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:quillpost>\"
      RESULT_VARIABLE stripped)
    if(NOT stripped EQUAL 0)
      message(FATAL_ERROR \"cannot strip the notes from quillpost\")
    endif()
  endif()" COMPONENT program)

install(FILES ${CMAKE_SOURCE_DIR}/doc/quillpost.cfg.example DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT program)

# The unit that runs the flush names the program by its installed path, which is known only
# when installing (cmake --install --prefix, or CPack's /usr), so it is written then. systemd
# looks for user units in lib/systemd/user below /usr and /usr/local alike.
set(user_units lib/systemd/user)
install(CODE "
  set(QUILLPOST_EXECUTABLE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:quillpost>\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/systemd/quillpost-flush.service.in\"
                 \"${packaging_dir}/quillpost-flush.service\" @ONLY)
  file(INSTALL \"${packaging_dir}/quillpost-flush.service\"
               \"${CMAKE_SOURCE_DIR}/packaging/systemd/quillpost-flush.timer\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${user_units}\"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)" COMPONENT program)

# Manual pages and the changelog go compressed where gzip is at hand (Debian expects them so);
# man reads either.
find_program(QUILLPOST_GZIP gzip)
set(built_files "")
function(quillpost_compressed source name out)
  if(QUILLPOST_GZIP)
    set(built ${CMAKE_BINARY_DIR}/doc/${name}.gz)
    add_custom_command(OUTPUT ${built}
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${CMAKE_BINARY_DIR}/doc/${name}
      # -n keeps name and time out of the archive, so a rebuild gives the same bytes.
      COMMAND ${QUILLPOST_GZIP} -9nf ${CMAKE_BINARY_DIR}/doc/${name}
      DEPENDS ${source} VERBATIM)
  else()
    set(built ${source})
  endif()
  set(${out} ${built} PARENT_SCOPE)
endfunction()

if(QUILLPOST_GZIP)
  set(gz .gz)
else()
  set(gz "")
endif()

foreach(page quillpost.1 quillpost.cfg.5 quillpost-sendmail.8)
  string(REGEX MATCH "[0-9]$" section ${page})
  quillpost_compressed(${CMAKE_SOURCE_DIR}/doc/${page} ${page} built)
  list(APPEND built_files ${built})
  install(FILES ${built} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT program)
endforeach()

# Each package carries the project's changelog, in Debian's format, and its copyright file.
quillpost_compressed(${CMAKE_SOURCE_DIR}/packaging/debian/changelog changelog changelog)
list(APPEND built_files ${changelog})
add_custom_target(compressed_docs ALL DEPENDS ${built_files})
set(package_docs ${changelog} ${CMAKE_SOURCE_DIR}/packaging/debian/copyright)
install(FILES ${package_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)
install(FILES ${package_docs} DESTINATION ${mta_docdir} COMPONENT mta EXCLUDE_FROM_ALL)

# The sendmail interface: relative links, so that they hold under any prefix. The manual pages
# of the two names lead to the page of that interface.
function(quillpost_link target name destination)
  file(CREATE_LINK ${target} ${packaging_dir}/${name} SYMBOLIC)
  install(FILES ${packaging_dir}/${name} DESTINATION ${destination} COMPONENT mta EXCLUDE_FROM_ALL)
endfunction()
file(RELATIVE_PATH to_program /${CMAKE_INSTALL_SBINDIR} /${CMAKE_INSTALL_BINDIR}/quillpost)
quillpost_link(${to_program} sendmail ${CMAKE_INSTALL_SBINDIR})
quillpost_link(quillpost mailq ${CMAKE_INSTALL_BINDIR})
quillpost_link(quillpost-sendmail.8${gz} sendmail.8${gz} ${CMAKE_INSTALL_MANDIR}/man8)
quillpost_link(../man8/quillpost-sendmail.8${gz} mailq.1${gz} ${CMAKE_INSTALL_MANDIR}/man1)

# The package version follows the program's own; "0.7beta1" becomes "0.7~beta1" so that it
# sorts before the release "0.7". packaging/debian/changelog gets an entry for each version.
file(STRINGS ${CMAKE_SOURCE_DIR}/app/run.h version_line REGEX "kVersionText = ")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" QUILLPOST_VERSION_TEXT "${version_line}")
string(REGEX REPLACE "([0-9])([a-z])" "\\1~\\2" package_version "${QUILLPOST_VERSION_TEXT}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillpost)
set(CPACK_PACKAGE_VERSION ${package_version})
set(CPACK_PACKAGE_CONTACT "Quillpost developers <dev@quillpost.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program mta)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)

# Lines of the descriptions stay within 80 columns, as Debian's tools show them.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME quillpost)
string(CONCAT CPACK_DEBIAN_PROGRAM_DESCRIPTION
  "command-line mail sender over SMTP\n"
  "Quillpost sends a message to one recipient or to a list of recipients\n"
  "through an SMTP server, with TLS and SMTP AUTH. The text comes from a file,\n"
  "from standard input or from an editor followed by a one-key menu, and files\n"
  "may be attached. Each recipient gets a transaction of its own over one\n"
  "connection; a message that some recipient did not get waits in a queue, which\n"
  "systemd user units provided here retry every 15 minutes.\n"
  "\n"
  "The package quillpost-mta makes it the system's sendmail.")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_RECOMMENDS ca-certificates)
# The dependencies are those of the built binary, as dpkg-shlibdeps finds them, and GNU SASL:
# the program loads it by its soname when a login needs it, so dpkg-shlibdeps, which reads only
# the libraries a binary is linked with, does not see it. Its package is the one that holds the
# library built against, at least in that version.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SHLIBDEPS ON)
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
      set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "${gsasl_package} (>= ${gsasl_version})")
    else()
      set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS ${gsasl_package})
    endif()
  endif()
endif()

# Links only: the same for every architecture. Like the other senders that offer the sendmail
# interface, it provides the virtual package mail-transport-agent and conflicts with it, so that
# one such package at a time is installed.
set(CPACK_DEBIAN_MTA_PACKAGE_NAME quillpost-mta)
set(CPACK_DEBIAN_MTA_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_MTA_PACKAGE_SOURCE quillpost)
set(CPACK_DEBIAN_MTA_PACKAGE_DEPENDS "quillpost (= ${package_version})")
foreach(relation PROVIDES CONFLICTS REPLACES)
  set(CPACK_DEBIAN_MTA_PACKAGE_${relation} mail-transport-agent)
endforeach()
string(CONCAT CPACK_DEBIAN_MTA_DESCRIPTION
  "Quillpost as the system's sendmail\n"
  "Links /usr/sbin/sendmail and /usr/bin/mailq to quillpost, so that cron,\n"
  "mail readers, git send-email, PHP and every other program that hands its\n"
  "mail to sendmail sends it through the SMTP server that quillpost is set up\n"
  "for. A message that cannot be delivered at once waits in the queue.")

include(CPack)
