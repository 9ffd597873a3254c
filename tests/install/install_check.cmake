# Stages an install of BUILD under STAGE (DESTDIR) with PREFIX, checks the
# tree and runs PROBE on the staged plug-in.
file(REMOVE_RECURSE "${STAGE}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE} ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${out}")
endif()

# Paths below are relative to the stage: the catalog lies outside the prefix.
string(REGEX REPLACE "^/" "" prefix "${PREFIX}")
string(REGEX REPLACE "^/" "" catalogdir "${CATALOGDIR}")
set(expected
  "${prefix}/${INCLUDEDIR}/libapdu"
  "${prefix}/${INCLUDEDIR}/libapdu_export.h"
  "${prefix}/${PLUGINDIR}/librdrmorvela.so"
  "${prefix}/${DATADIR}/lintian/overrides/librdrmorvela"
  "${catalogdir}/librdrmorvela.cat")
set(packages librdrmorvela librdrmorvela-dev)
if(TOOL)
  list(APPEND packages morvelaproperties)
  list(APPEND expected
    "${prefix}/${BINDIR}/morvelaproperties"
    "${prefix}/${DATADIR}/applications/morvelaproperties.desktop"
    "${prefix}/${DATADIR}/metainfo/example.morvela.morvelaproperties.metainfo.xml"
    "${prefix}/${MANDIR}/man1/morvelaproperties.1.gz")
  foreach(size 32 48 64 128)
    list(APPEND expected "${prefix}/${DATADIR}/icons/hicolor/${size}x${size}/apps/morvelaproperties.png")
  endforeach()
endif()
foreach(p IN LISTS packages)
  list(APPEND expected "${prefix}/${DATADIR}/doc/${p}/changelog.gz" "${prefix}/${DATADIR}/doc/${p}/copyright")
endforeach()
list(SORT expected)

file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${STAGE}" "${STAGE}/*")
list(SORT found)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "installed tree differs\n expected: ${expected}\n found: ${found}")
endif()

if(TOOL)
  execute_process(COMMAND test -x "${STAGE}/${prefix}/${BINDIR}/morvelaproperties" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "morvelaproperties is not executable")
  endif()
endif()

# The staged plug-in finds its staged catalog with no NLSPATH, whatever LANG.
execute_process(COMMAND ${CATALOG_PROBE} "${STAGE}" "${STAGE}/${prefix}/${PLUGINDIR}/librdrmorvela.so" ${PROBE} ${EMULATOR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the stand-in host could not use the staged plug-in and its catalog (${rc})")
endif()
message(STATUS "installed tree under ${STAGE} is complete")
