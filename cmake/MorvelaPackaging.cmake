# Helpers for the objects that go into the Debian packages.

# morvela_use_hardening_flags(): compiles and links everything that follows
# with the flags dpkg-buildflags gives for this tree's architecture, with all
# hardening features on (fortify, stack protector, relro, bind-now). The
# build type keeps its own optimisation and debug information, and
# -ffile-prefix-map, which names the caller's working folder, is left out.
function(morvela_use_hardening_flags)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  find_program(DPKG_ARCHITECTURE dpkg-architecture)
  if(NOT DPKG_BUILDFLAGS OR NOT DPKG_ARCHITECTURE)
    message(STATUS "dpkg-buildflags not found: building without Debian's hardening flags")
    return()
  endif()
  set(_arch_args)
  if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "i386-linux-gnu")
    set(_arch_args -ai386)
  endif()
  set(_flags)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
        ${DPKG_ARCHITECTURE} ${_arch_args} -c ${DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE _out ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(_out UNIX_COMMAND "${_out}")
    list(FILTER _out EXCLUDE REGEX "^-(g|O[0-9s]?|ffile-prefix-map=.*)$")
    set(_flags_${kind} ${_out})
  endforeach()
  # The C flags match the C++ ones in dpkg-buildflags' defaults.
  add_compile_options(${_flags_CPPFLAGS} ${_flags_CXXFLAGS})
  add_link_options(${_flags_LDFLAGS})
  message(STATUS "Hardening flags: ${_flags_CPPFLAGS} ${_flags_CXXFLAGS} ${_flags_LDFLAGS}")
endfunction()

# morvela_install_binary(TARGET DESTINATION dir COMPONENT name): installs a
# program or library; when the install strips (cpack, cmake --install
# --strip) it also drops the .comment and .note sections, as dh_strip does.
function(morvela_install_binary target)
  cmake_parse_arguments(I "" "DESTINATION;COMPONENT" "" ${ARGN})
  install(TARGETS ${target} DESTINATION ${I_DESTINATION} COMPONENT ${I_COMPONENT})
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "objcopy not found")
  endif()
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      set(_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${I_DESTINATION}/$<TARGET_FILE_NAME:${target}>\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note \"\${_file}\"
        RESULT_VARIABLE _rc)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR \"objcopy failed on \${_file}\")
      endif()
    endif()" COMPONENT ${I_COMPONENT})
endfunction()
