# The program is built hardened the way Debian builds its packages (dpkg-buildflags with
# hardening=+all): stack protector, fortified C library calls, a position-independent
# executable, and relocations resolved at start and then made read-only. The flags go to the
# executable and to every library of the project that it links, wherever that library is
# defined, so they hold however the code is split into folders.
#
# Not under the sanitizers (the fuzz targets build with them too): the fortified wrappers of the
# C library hide accesses from AddressSanitizer.

option(QUILLPOST_HARDENING "Build the program hardened as Debian packages are" ON)

# The project's own libraries that `target` links, directly or through one another.
function(quillpost_linked_libraries target out)
  set(found "")
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    get_target_property(linked ${current} LINK_LIBRARIES)
    foreach(item IN LISTS linked)
      if(TARGET ${item} AND NOT item IN_LIST found)
        get_target_property(imported ${item} IMPORTED)
        get_target_property(type ${item} TYPE)
        if(NOT imported AND type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
          list(APPEND found ${item})
          list(APPEND pending ${item})
        endif()
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

if(QUILLPOST_HARDENING AND NOT QUILLPOST_SANITIZE)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
  quillpost_linked_libraries(quillpost hardened_libraries)
  foreach(target quillpost ${hardened_libraries})
    set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE ON)
    target_compile_options(${target} PRIVATE -fstack-protector-strong)
    # Fortification needs the optimizer; flags a packager passed in (CPPFLAGS folded into
    # CXXFLAGS, as debhelper does) already choose a level.
    if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
      target_compile_definitions(${target} PRIVATE
        $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
    endif()
  endforeach()
  target_link_options(quillpost PRIVATE LINKER:-z,relro LINKER:-z,now)
endif()
