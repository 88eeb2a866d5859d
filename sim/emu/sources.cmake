# The emulator back-end's sources, for the main build and the fuzz build.
set(EMU_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guest_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/calling_convention.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sites.cpp
  ${CMAKE_CURRENT_LIST_DIR}/block_decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/debugger.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guest_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mutant.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pei_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dxe_images.cpp
  ${CMAKE_CURRENT_LIST_DIR}/coverage_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sanitizer_support.cpp)
# Nothing refers to sanitizer_support.cpp by name (the sanitizer runtimes and
# the dynamic linker look its definitions up): every program that links the
# emulator's library is made to take it from the archive.
set(EMU_LINK_OPTIONS "LINKER:--undefined=__lsan_default_suppressions")
