# Firmware images: each source compiled by clang for the module's machine,
# linked by lld-link into a PE/COFF EFI image with no imports.
find_program(FW_CLANG NAMES clang++ clang++-14 REQUIRED)
find_program(FW_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

set(FW_IMAGE_DIR ${CMAKE_BINARY_DIR}/images)
file(MAKE_DIRECTORY ${FW_IMAGE_DIR})

# Routines the compiler may emit calls to. Under LTO the linker keeps every
# such routine it is given, called or not; as plain objects with a section
# per function, /opt:ref drops the ones no code calls.
set(FW_LIBCALL_SOURCES ${CMAKE_SOURCE_DIR}/hal/x86/compiler_support.cpp)

# -Oz: the images have size goals and no hot loops; it marks every function
# minsize, which the LTO code generator honours.
set(FW_COMMON_FLAGS
  -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
  -fno-use-cxa-atexit -mno-stack-arg-probe -mno-sse -mno-mmx -mno-80387
  -Oz -flto -Wall -Wextra -Werror -Wno-unused-parameter
  -I${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/include)

# The debug twins (NAME.debug.efi beside each image, tools/pe/twin_image.h):
# the same sources compiled again with DWARF 4, file names relative to the
# checkout, and linked with frame information (.debug_frame: lld-link emits
# DWARF call frames only for a DWARF exception model, which the code does not
# otherwise depend on). The images' own objects carry no debug information.
set(FW_DEBUG_FLAGS -g -gdwarf-4
  -fdebug-prefix-map=${CMAKE_SOURCE_DIR}/= -fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.)
# The seam's accessors get line tables only: inlined right after a call, the
# value records of their arguments sit between the call and its stack
# adjustment, and the IA32 code generator then keeps an `add esp` where the
# image pops.
set(FW_DEBUG_LINES_ONLY_SOURCES ${CMAKE_SOURCE_DIR}/hal/x86/hal_x86.cpp)
set(FW_DEBUG_LINK_FLAGS /debug:dwarf /mllvm:-exception-model=dwarf)

# add_firmware_image(NAME ARCH IA32|X64 ENTRY symbol [XIP] SOURCES ... [DEFINES ...]
#                    [SUBSYSTEM efi_application] [OUTPUT_DIR dir [TWIN]])
# Images given an OUTPUT_DIR are test images, not part of the product; TWIN
# gives one a debug twin too.
function(add_firmware_image NAME)
  cmake_parse_arguments(FW "XIP;TWIN" "ARCH;ENTRY;SUBSYSTEM;OUTPUT_DIR" "SOURCES;DEFINES" ${ARGN})
  if(NOT FW_OUTPUT_DIR)
    set(FW_TWIN TRUE)
  endif()
  if(NOT FW_SUBSYSTEM)
    set(FW_SUBSYSTEM efi_boot_service_driver)
  endif()
  if(FW_ARCH STREQUAL "IA32")
    set(target --target=i686-unknown-windows)
    set(machine /machine:x86)
    set(alt_base 0x7A5C0000)
  else()
    set(target --target=x86_64-unknown-windows -mno-red-zone)
    set(machine /machine:x64)
    set(alt_base 0x7FF5A3C20000)
  endif()
  if(FW_XIP)
    # Executes in place: sections laid out in memory exactly as in the file.
    set(align /align:32 /filealign:32)
  else()
    # Constant data joins the code (both read-only) so that the image needs
    # one section header and one page-aligned section less.
    set(align /align:4096 /filealign:32 /merge:.rdata=.text)
  endif()
  set(defs)
  foreach(d ${FW_DEFINES})
    list(APPEND defs -D${d})
  endforeach()
  set(objs)
  set(debug_objs)
  foreach(src ${FW_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(REPLACE "/" "_" objname ${rel})
    set(obj ${CMAKE_BINARY_DIR}/fw/${NAME}/${objname}.obj)
    set(lto)
    if(abs IN_LIST FW_LIBCALL_SOURCES)
      set(lto -fno-lto -ffunction-sections)
    endif()
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${FW_CLANG} ${target} ${FW_COMMON_FLAGS} ${lto} ${defs} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "Firmware ${NAME}: ${rel}"
      COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND objs ${obj})
    if(FW_TWIN)
      set(debug_obj ${CMAKE_BINARY_DIR}/fw/${NAME}/debug/${objname}.obj)
      set(debug ${FW_DEBUG_FLAGS})
      if(abs IN_LIST FW_DEBUG_LINES_ONLY_SOURCES)
        list(APPEND debug -gline-tables-only)
      endif()
      # Run from the checkout, so that the compilation directory is "." too.
      add_custom_command(
        OUTPUT ${debug_obj}
        COMMAND ${FW_CLANG} ${target} ${FW_COMMON_FLAGS} ${lto} ${defs} ${debug} -MD -MF ${debug_obj}.d
                -c ${abs} -o ${debug_obj}
        DEPENDS ${abs}
        DEPFILE ${debug_obj}.d
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
        COMMENT "Firmware ${NAME} (debug twin): ${rel}"
        COMMAND_EXPAND_LISTS VERBATIM)
      list(APPEND debug_objs ${debug_obj})
    endif()
  endforeach()
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fw/${NAME} ${CMAKE_BINARY_DIR}/fw/${NAME}/debug)
  set(image ${FW_IMAGE_DIR}/${NAME}.efi)
  if(FW_OUTPUT_DIR)
    set(image ${FW_OUTPUT_DIR}/${NAME}.efi)
  endif()
  # The linker's map sits next to the image: the emulator names the function
  # and offset of every fault and access from it.
  get_filename_component(image_dir ${image} DIRECTORY)
  set(map ${image_dir}/${NAME}.map)
  # /driver only tells lld-link that the non-default /align is meant (the
  # image is byte for byte the same); /timestamp:0 makes builds reproducible.
  set(link ${FW_LLD_LINK} /nologo /subsystem:${FW_SUBSYSTEM} /entry:${FW_ENTRY}
      /nodefaultlib /opt:ref /opt:icf /dynamicbase /driver /timestamp:0 ${machine} ${align})
  # A loaded image's headers share their page with nothing, but in a firmware
  # volume every byte counts: the DOS program that lld-link puts before the
  # PE headers goes. An image that runs in place keeps its layout, since its
  # file offsets are its addresses.
  set(linked ${CMAKE_BINARY_DIR}/fw/${NAME}.linked.efi)
  set(alt_linked ${CMAKE_BINARY_DIR}/fw/${NAME}.altbase.linked.efi)
  set(alt_image ${CMAKE_BINARY_DIR}/fw/${NAME}.altbase.efi)
  if(FW_XIP)
    set(finish ${CMAKE_COMMAND} -E copy)
    set(finish_dep)
  else()
    set(finish $<TARGET_FILE:pe-compact>)
    set(finish_dep pe-compact)
  endif()
  add_custom_command(
    OUTPUT ${image} ${map}
    COMMAND ${link} /lldmap:${map} /out:${linked} ${objs}
    COMMAND ${finish} ${linked} ${image}
    DEPENDS ${objs} ${finish_dep}
    COMMENT "Linking firmware image ${NAME}.efi"
    COMMAND_EXPAND_LISTS VERBATIM)
  set(twin)
  if(FW_TWIN)
    # The debug twin: the image's bytes with the debug link's DWARF.
    set(debug_linked ${CMAKE_BINARY_DIR}/fw/${NAME}.debug.linked.efi)
    set(twin ${image_dir}/${NAME}.debug.efi)
    add_custom_command(
      OUTPUT ${twin}
      COMMAND ${link} ${FW_DEBUG_LINK_FLAGS} /out:${debug_linked} ${debug_objs}
      COMMAND $<TARGET_FILE:pe-twin> ${image} ${debug_linked} ${twin}
      DEPENDS ${debug_objs} ${image} pe-twin
      COMMENT "Debug twin ${NAME}.debug.efi"
      COMMAND_EXPAND_LISTS VERBATIM)
  endif()
  if(FW_OUTPUT_DIR)
    add_custom_target(${NAME}_image ALL DEPENDS ${image} ${twin})
    return()
  endif()
  # The same objects linked at another base: the image tests relocate the
  # image to that base and compare, which shows that its base relocations
  # cover every absolute address the linker resolved.
  add_custom_command(
    OUTPUT ${alt_image}
    COMMAND ${link} /base:${alt_base} /out:${alt_linked} ${objs}
    COMMAND ${finish} ${alt_linked} ${alt_image}
    DEPENDS ${objs} ${finish_dep}
    COMMENT "Linking ${NAME} at a second base"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${NAME}_image ALL DEPENDS ${image} ${alt_image} ${twin})
  set_property(GLOBAL APPEND PROPERTY FW_IMAGE_TARGETS ${NAME}_image)
endfunction()
