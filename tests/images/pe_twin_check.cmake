# pe-twin, the images' debug-twin step: it remakes the built twins byte for
# byte, and answers bad input with one line and its exit status. Run by ctest
# with -D PE_TWIN, IMAGE_DIR, FW_DIR and WORK set.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(LOG_DIR ${WORK})
include(${CMAKE_CURRENT_LIST_DIR}/../support/run_program.cmake)

function(expect status pattern)
  run_program(rc out err ${ARGN})
  string(REGEX MATCHALL "\n" lines "${err}")
  list(LENGTH lines count)
  if(NOT rc STREQUAL status OR NOT err MATCHES "${pattern}" OR NOT count EQUAL 1)
    message(FATAL_ERROR "${ARGN}: exit ${rc} (expected ${status}), stderr '${err}' (expected one line matching '${pattern}')")
  endif()
endfunction()

foreach(name BoardInitPei BoardInitDxe SetupItemDxe)
  run_program(rc _out _err ${PE_TWIN} ${IMAGE_DIR}/${name}.efi ${FW_DIR}/${name}.debug.linked.efi
                  ${WORK}/${name}.debug.efi)
  file(SHA256 ${WORK}/${name}.debug.efi again)
  file(SHA256 ${IMAGE_DIR}/${name}.debug.efi built)
  if(NOT rc EQUAL 0 OR NOT again STREQUAL built)
    message(FATAL_ERROR "${name}: pe-twin exit ${rc}, or a twin other than the build's")
  endif()
endforeach()

set(image ${IMAGE_DIR}/SetupItemDxe.efi)
set(link ${FW_DIR}/SetupItemDxe.debug.linked.efi)
file(WRITE ${WORK}/not-pe.efi "MZ but nothing behind it")
expect(2 "^usage: pe-twin IMAGE DEBUG_LINK OUTPUT" ${PE_TWIN} ${image} ${link})
expect(1 "missing.efi" ${PE_TWIN} ${WORK}/missing.efi ${link} ${WORK}/out.efi)
expect(1 "not-pe.efi" ${PE_TWIN} ${image} ${WORK}/not-pe.efi ${WORK}/out.efi)
# Another image's debug link: its code is not this image's.
expect(1 "BoardInitDxe.debug.linked.efi: .*section" ${PE_TWIN} ${image}
       ${FW_DIR}/BoardInitDxe.debug.linked.efi ${WORK}/out.efi)
# The image's own link without debug information.
expect(1 "SetupItemDxe.linked.efi: has no .debug_ sections" ${PE_TWIN} ${image}
       ${FW_DIR}/SetupItemDxe.linked.efi ${WORK}/out.efi)
expect(3 "no-such-folder" ${PE_TWIN} ${image} ${link} ${WORK}/no-such-folder/out.efi)
if(EXISTS ${WORK}/out.efi)
  message(FATAL_ERROR "a failed pe-twin left ${WORK}/out.efi behind")
endif()
