# Host builds: the same module sources on Linux with the simulated seam.
# PEI code is built 32-bit so that pointers, UINTN and statuses are those of
# the real IA32 module; DXE code is built 64-bit.
option(BOARD_SANITIZE "Build host code with address and undefined-behaviour sanitizers" ON)

# This kernel runs no 32-bit binaries natively: 32-bit tests run under Debian's
# qemu-i386 user-mode emulator, where AddressSanitizer does not start, so the
# 32-bit build uses the undefined-behaviour sanitizer alone.
# The 32-bit host code runs under it: the tests and simboot --host-build. The
# main job's build (no tests) does without it.
find_program(QEMU_I386 qemu-i386)
if(BOARD_TESTS AND NOT QEMU_I386)
  message(FATAL_ERROR "qemu-i386 not found (Debian package qemu-user): scripts/setup.sh installs it")
endif()
set(HOST_SAN_FLAGS_32)
set(HOST_SAN_FLAGS_64)
if(BOARD_SANITIZE)
  set(HOST_SAN_FLAGS_32 -fsanitize=undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  set(HOST_SAN_FLAGS_64 -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
endif()

set(GTEST_SRC_ROOT /usr/src/googletest CACHE PATH "GoogleTest source tree")

# host_flags(target 32|64)
function(host_flags tgt bits)
  target_compile_options(${tgt} PUBLIC -m${bits} ${HOST_SAN_FLAGS_${bits}})
  target_link_options(${tgt} PUBLIC -m${bits} ${HOST_SAN_FLAGS_${bits}})
endfunction()

find_package(PkgConfig REQUIRED)
pkg_check_modules(CAPSTONE REQUIRED IMPORTED_TARGET capstone)

foreach(bits 32 64)
  if(BOARD_TESTS)
    add_library(gtest${bits} STATIC
      ${GTEST_SRC_ROOT}/googletest/src/gtest-all.cc
      ${GTEST_SRC_ROOT}/googlemock/src/gmock-all.cc)
    target_include_directories(gtest${bits} SYSTEM PUBLIC
      ${GTEST_SRC_ROOT}/googletest/include ${GTEST_SRC_ROOT}/googlemock/include)
    target_include_directories(gtest${bits} PRIVATE
      ${GTEST_SRC_ROOT}/googletest ${GTEST_SRC_ROOT}/googlemock)
    target_link_libraries(gtest${bits} PUBLIC pthread)
    host_flags(gtest${bits} ${bits})
    # The 64-bit programs run images: their main names each case for the coverage record.
    if(bits EQUAL 64)
      add_library(gtest_main${bits} STATIC ${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp)
    else()
      add_library(gtest_main${bits} STATIC ${GTEST_SRC_ROOT}/googletest/src/gtest_main.cc)
    endif()
    target_link_libraries(gtest_main${bits} PUBLIC gtest${bits})
  endif()

  add_library(sim${bits} STATIC ${SIM_SOURCES} ${CMAKE_SOURCE_DIR}/hal/sim/hal_sim.cpp)
  target_include_directories(sim${bits} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
  host_flags(sim${bits} ${bits})
  # The 64-bit simulator decodes the instructions of a host build that touch
  # the cores' tables (sim/table_watch.cpp).
  if(bits EQUAL 64)
    target_link_libraries(sim64 PUBLIC PkgConfig::CAPSTONE)
  endif()
endforeach()

# add_host_module(NAME BITS 32|64 SOURCES ... [DEFINES ...] [LOADABLE]): the
# module's code as a static library over the simulated machine. LOADABLE also
# builds it as ${NAME}_loadable, a shared object that a host program loads with
# dlopen: the DXE drivers define the same global names and so cannot share one
# executable. The object binds its own names to itself (-Bsymbolic) and takes
# the seam and the simulator from the executable that loads it.
function(add_host_module NAME)
  cmake_parse_arguments(HM "LOADABLE" "BITS" "SOURCES;DEFINES" ${ARGN})
  set(warn -Wall -Wextra -Wno-unused-parameter -fno-exceptions -fno-rtti)
  add_library(${NAME}_host STATIC ${HM_SOURCES})
  target_compile_definitions(${NAME}_host PUBLIC ${HM_DEFINES})
  target_compile_options(${NAME}_host PRIVATE ${warn})
  target_link_libraries(${NAME}_host PUBLIC sim${HM_BITS})
  if(HM_LOADABLE)
    add_library(${NAME}_loadable MODULE ${HM_SOURCES})
    set_target_properties(${NAME}_loadable PROPERTIES PREFIX "" OUTPUT_NAME ${NAME}
                          POSITION_INDEPENDENT_CODE ON)
    target_compile_definitions(${NAME}_loadable PRIVATE ${HM_DEFINES})
    # Unique symbols would pin the object in memory past dlclose, and the next
    # load would see the previous boot's module-wide state.
    target_compile_options(${NAME}_loadable PRIVATE ${warn} -fno-gnu-unique)
    target_include_directories(${NAME}_loadable PRIVATE ${CMAKE_SOURCE_DIR}
                               ${CMAKE_SOURCE_DIR}/include)
    target_link_options(${NAME}_loadable PRIVATE -Wl,-Bsymbolic)
    host_flags(${NAME}_loadable ${HM_BITS})
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/BuildPaths.cmake)

# record_image_cases(TEST...): while these ctest entries run, the emulator records which
# gtest case executed which image block (BOARD_COVERAGE_DIR, sim/emu/coverage_record.h)
# and gtest each case's time (GTEST_OUTPUT), into build/mutate/index/TEST/: the index
# from which mutation testing (tools/mutate) chooses a mutant's cases. Call it after
# the entry's other ENVIRONMENT is set.
function(record_image_cases)
  foreach(test ${ARGN})
    set(dir ${CMAKE_BINARY_DIR}/mutate/index/${test})
    # A file name, not a folder: gtest would pick a new name beside an earlier run's report.
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "BOARD_COVERAGE_DIR=${dir}" "GTEST_OUTPUT=json:${dir}/cases.json")
  endforeach()
endfunction()

# add_board_test(NAME BITS 32|64 SOURCES ... LIBS ...)
function(add_board_test NAME)
  cmake_parse_arguments(BT "" "BITS" "SOURCES;LIBS" ${ARGN})
  add_executable(${NAME} ${BT_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${BT_LIBS} sim${BT_BITS} gtest_main${BT_BITS})
  if(BT_BITS EQUAL 32)
    add_test(NAME ${NAME} COMMAND ${QEMU_I386} $<TARGET_FILE:${NAME}>)
  else()
    add_test(NAME ${NAME} COMMAND ${NAME})
  endif()
endfunction()

# add_dxe_backend_test(NAME SOURCES ... LIBS ...): a 64-bit board test whose
# cases run with the driver's host build and with its image on the emulator
# back-end (tests/support/driver_under_test.h); image runs' names end in
# /Image or _Image. One program, two ctest entries:
# NAME for the host build (and the cases that only it can run), NAME with
# _image_test for the image.
function(add_dxe_backend_test NAME)
  cmake_parse_arguments(BT "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${NAME} ${BT_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${BT_LIBS} boot_image_modules sim64 gtest_main64)
  target_build_paths(${NAME} kImageDir ${FW_IMAGE_DIR})
  get_property(image_targets GLOBAL PROPERTY FW_IMAGE_TARGETS)
  add_dependencies(${NAME} ${image_targets})
  string(REGEX REPLACE "_test$" "" stem ${NAME})
  add_test(NAME ${NAME} COMMAND ${NAME} --gtest_filter=-*/Image:*_Image)
  add_test(NAME ${stem}_image_test COMMAND ${NAME} --gtest_filter=*/Image:*_Image)
  # libunicorn keeps one translation-cache block for the life of the process.
  set_tests_properties(${stem}_image_test PROPERTIES
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/emu/lsan.supp")
  record_image_cases(${stem}_image_test)
endfunction()

# add_pei_image_test(NAME [CALL_BUDGET N] SOURCES ...): the PEI test sources that reach
# BoardInitPei only through its entry and its PPI (tests/support/pei_module.h),
# built as a 64-bit program linked with the image's modules
# (tests/support/pei_image.cpp) in place of the host build's
# (pei_host_build.cpp): BoardInitPei.efi on the emulator back-end. The same
# sources' host runs stay in the 32-bit programs under qemu-i386; cases that
# call one of the module's functions directly are left out here. CALL_BUDGET:
# the emulator's budgets per call and per repeated access
# (tests/support/pei_image.cpp).
function(add_pei_image_test NAME)
  cmake_parse_arguments(BT "" "CALL_BUDGET" "SOURCES" ${ARGN})
  add_executable(${NAME} ${BT_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/pei_image.cpp)
  if(BT_CALL_BUDGET)
    target_compile_definitions(${NAME} PRIVATE PEI_IMAGE_CALL_BUDGET=${BT_CALL_BUDGET})
  endif()
  target_link_libraries(${NAME} PRIVATE boot_image_modules sim64 gtest_main64)
  target_build_paths(${NAME} kImageDir ${FW_IMAGE_DIR})
  get_property(image_targets GLOBAL PROPERTY FW_IMAGE_TARGETS)
  add_dependencies(${NAME} ${image_targets})
  add_test(NAME ${NAME} COMMAND ${NAME})
  # libunicorn keeps one translation-cache block for the life of the process.
  set_tests_properties(${NAME} PROPERTIES
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/emu/lsan.supp")
  record_image_cases(${NAME})
endfunction()

# add_boot_program(NAME SOURCES ... [LIBS ...]): a 64-bit program that boots
# whole boards on either back-end (sim/board/backend.h). The seam is compiled in and
# exported, every function of it whether called here or not, for the DXE
# drivers' shared objects to bind to. It finds what it runs through
# host/build_paths.h (the PEI host build's process, the drivers' shared
# objects, the images, the board files of tests/boards), and is built after
# all of them; with IMAGES_ONLY after the images alone (the host builds then
# come on demand). PATHS adds more places (NAME VALUE ...) to those.
function(add_boot_program NAME)
  cmake_parse_arguments(BP "IMAGES_ONLY" "" "SOURCES;LIBS;PATHS" ${ARGN})
  add_executable(${NAME} ${BP_SOURCES} ${CMAKE_SOURCE_DIR}/hal/sim/hal_sim.cpp)
  set_target_properties(${NAME} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${NAME} PRIVATE boot_backends ${BP_LIBS})
  target_build_paths(${NAME}
    kQemuI386 "${QEMU_I386}"
    kPeiProgram "$<TARGET_FILE:simboot-pei>"
    kBoardInitDxe "$<TARGET_FILE:BoardInitDxe_loadable>"
    kSetupItemDxe "$<TARGET_FILE:SetupItemDxe_loadable>"
    kImageDir "${FW_IMAGE_DIR}"
    kBoardsDir "${CMAKE_SOURCE_DIR}/tests/boards"
    ${BP_PATHS})
  get_property(image_targets GLOBAL PROPERTY FW_IMAGE_TARGETS)
  add_dependencies(${NAME} ${image_targets})
  if(NOT BP_IMAGES_ONLY)
    add_dependencies(${NAME} simboot-pei BoardInitDxe_loadable SetupItemDxe_loadable)
  endif()
endfunction()
