# Stages an install of BUILD under STAGE (DESTDIR) with PREFIX, checks the
# tree and runs PROBE on the staged plug-in.
file(REMOVE_RECURSE "${STAGE}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE} ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${out}")
endif()

set(root "${STAGE}${PREFIX}")
set(expected
  "${INCLUDEDIR}/libapdu"
  "${INCLUDEDIR}/libapdu_export.h"
  "${LIBDIR}/librdrmorvela.cat"
  "${LIBDIR}/librdrmorvela.so")
set(packages librdrmorvela librdrmorvela-dev)
if(TOOL)
  list(APPEND packages morvelaproperties)
  list(APPEND expected
    "${BINDIR}/morvelaproperties"
    "${DATADIR}/applications/morvelaproperties.desktop"
    "${DATADIR}/icons/hicolor/32x32/apps/morvelaproperties.png"
    "${MANDIR}/man1/morvelaproperties.1.gz")
endif()
foreach(p IN LISTS packages)
  list(APPEND expected "${DATADIR}/doc/${p}/changelog.gz" "${DATADIR}/doc/${p}/copyright")
endforeach()
list(SORT expected)

file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
list(SORT found)
file(GLOB_RECURSE outside LIST_DIRECTORIES false RELATIVE "${STAGE}" "${STAGE}/*")
list(LENGTH outside n_all)
list(LENGTH found n_root)
if(NOT found STREQUAL expected OR NOT n_all EQUAL n_root)
  message(FATAL_ERROR "installed tree differs\n expected: ${expected}\n found: ${found}\n all: ${outside}")
endif()

if(TOOL)
  execute_process(COMMAND test -x "${root}/${BINDIR}/morvelaproperties" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "morvelaproperties is not executable")
  endif()
endif()

execute_process(COMMAND ${EMULATOR} ${PROBE} "${root}/${LIBDIR}/librdrmorvela.so" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the stand-in host could not use the staged plug-in (${rc})")
endif()
message(STATUS "installed tree under ${root} is complete")
