# The real-mode DOS programs: TVPLAY.COM from the same driver and player
# sources as the host program, and the runtime's test program. They are
# compiled by the host's g++ as 16-bit code (-m16), linked with our own
# linker script and turned into flat .COM images. Where the compiler can,
# TVPLAY.COM is part of the default build and installed with the examples;
# DOSTEST.COM is built on request (`--target dos_test_com`).

option(TVPLAY_DOS "Define the DOS targets tvplay_com and dos_test_com" ON)

set(DOS_DIR ${CMAKE_SOURCE_DIR}/hw/dos)
set(DOS_CXX_FLAGS
  -std=c++20 -m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti
  -fno-asynchronous-unwind-tables -fno-pic -fno-pie -fno-stack-protector
  -fno-threadsafe-statics -mgeneral-regs-only -Os -ffunction-sections -fdata-sections
  -Wall -Wextra
  # Our <cstdio>, <cstdlib>, <cstring>, <cctype> and <atomic> before libstdc++'s.
  -I${DOS_DIR}/include -I${CMAKE_SOURCE_DIR} -I${DOS_DIR})
if(TVPLAY_WERROR)
  list(APPEND DOS_CXX_FLAGS -Werror)
endif()

# Whether this compiler builds 16-bit code against the 32-bit multilib
# headers that <cstdint> needs.
function(tvplay_dos_toolchain_works result reason)
  set(${result} FALSE PARENT_SCOPE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(${reason} "the DOS build needs GNU g++ (this is ${CMAKE_CXX_COMPILER_ID})" PARENT_SCOPE)
    return()
  endif()
  if(NOT CMAKE_LINKER OR NOT CMAKE_OBJCOPY)
    set(${reason} "ld or objcopy not found" PARENT_SCOPE)
    return()
  endif()
  set(probe ${CMAKE_BINARY_DIR}/dos/toolchain_probe.cpp)
  file(WRITE ${probe} "#include <cstdint>\n#include <initializer_list>\nuint32_t probe(uint32_t x) { return x / 10u; }\n")
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} ${DOS_CXX_FLAGS} -c ${probe} -o ${probe}.o
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    string(REGEX REPLACE "\n.*" "" first_error "${errors}")
    set(${reason} "${CMAKE_CXX_COMPILER} cannot compile 16-bit code (${first_error}); install g++-multilib" PARENT_SCOPE)
    return()
  endif()
  set(${result} TRUE PARENT_SCOPE)
endfunction()

# One object per source, in build/dos/obj, with its header dependencies.
function(tvplay_dos_objects out_var)
  set(objects)
  foreach(src ${ARGN})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    set(obj ${CMAKE_BINARY_DIR}/dos/obj/${rel}.o)
    get_filename_component(obj_dir ${obj} DIRECTORY)
    file(MAKE_DIRECTORY ${obj_dir})
    # hw/hw.h's port access inline in every C++ unit: an IN, not a call.
    set(flags ${DOS_CXX_FLAGS})
    if(src MATCHES "\\.cpp$")
      list(APPEND flags -include ${DOS_DIR}/port_access.h)
    endif()
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_CXX_COMPILER} ${flags} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "DOS: compiling ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(${out_var} ${objects} PARENT_SCOPE)
endfunction()

# NAME.COM in the build tree from objects, through an ELF image and its map;
# ALL after the name puts it in the default build.
function(tvplay_dos_program target name)
  cmake_parse_arguments(P "ALL" "" "" ${ARGN})
  set(all)
  if(P_ALL)
    set(all ALL)
  endif()
  set(elf ${CMAKE_BINARY_DIR}/dos/${name}.elf)
  set(com ${CMAKE_BINARY_DIR}/${name}.COM)
  add_custom_command(
    OUTPUT ${com}
    COMMAND ${CMAKE_LINKER} -m elf_i386 --gc-sections -nostdlib --orphan-handling=error
            --no-warn-rwx-segments -T ${DOS_DIR}/com.ld -Map=${elf}.map -o ${elf} ${P_UNPARSED_ARGUMENTS}
    COMMAND ${CMAKE_OBJCOPY} -O binary ${elf} ${com}
    DEPENDS ${P_UNPARSED_ARGUMENTS} ${DOS_DIR}/com.ld
    COMMENT "DOS: linking ${name}.COM"
    VERBATIM)
  add_custom_target(${target} ${all} DEPENDS ${com})
endfunction()

set(TVPLAY_COM_BUILT FALSE)
set(dos_reason "TVPLAY_DOS is OFF")
if(TVPLAY_DOS)
  tvplay_dos_toolchain_works(dos_ok dos_reason)
  if(dos_ok)
    file(GLOB DOS_RUNTIME_SOURCES CONFIGURE_DEPENDS ${DOS_DIR}/*.cpp ${DOS_DIR}/*.S)
    tvplay_dos_objects(dos_runtime_objects ${DOS_RUNTIME_SOURCES})
    tvplay_dos_objects(dos_program_objects ${DRIVER_SOURCES} ${PLAYER_SOURCES})
    tvplay_dos_program(tvplay_com TVPLAY ALL ${dos_runtime_objects} ${dos_program_objects})
    install(FILES ${CMAKE_BINARY_DIR}/TVPLAY.COM DESTINATION ${CMAKE_INSTALL_DATADIR}/tvplay)
    set(TVPLAY_COM_BUILT TRUE)

    tvplay_dos_objects(dos_test_objects
      ${CMAKE_SOURCE_DIR}/tests/dos/runtime_test.cpp ${CMAKE_SOURCE_DIR}/tests/dos/interrupt_probe.S)
    tvplay_dos_program(dos_test_com DOSTEST ${dos_runtime_objects} ${dos_test_objects})
    message(STATUS "DOS targets: tvplay_com (TVPLAY.COM), dos_test_com (DOSTEST.COM)")
  else()
    # The targets stay, and say why they cannot build.
    message(STATUS "DOS targets cannot build here: ${dos_reason}")
    foreach(target tvplay_com dos_test_com)
      add_custom_target(${target}
        COMMAND ${CMAKE_COMMAND} -E echo "${target}: cannot build here: ${dos_reason}"
        COMMAND ${CMAKE_COMMAND} -E false
        VERBATIM)
    endforeach()
  endif()
endif()
# The install says why TVPLAY.COM is missing from it, and where to read on.
if(NOT TVPLAY_COM_BUILT)
  string(REPLACE "\"" "'" quoted_reason "${dos_reason}")
  install(CODE "message(STATUS \"TVPLAY.COM is not installed: ${quoted_reason} (README: TVPLAY.COM for DOS)\")")
endif()

# The runtime's decoders of outside input (the stream core, the command tail,
# the environment block) are header-only so that they also build on the
# host: their fuzz harness, replayed over a fixed sequence of inputs, is part
# of the ordinary suite, with the sanitizers in the sanitizer build.
if(BUILD_TESTING)
  add_executable(dos_runtime_fuzz_replay
    ${CMAKE_SOURCE_DIR}/tests/fuzz/dos_runtime_fuzz.cpp ${CMAKE_SOURCE_DIR}/tests/dos/fuzz_replay.cpp)
  target_include_directories(dos_runtime_fuzz_replay PRIVATE ${CMAKE_SOURCE_DIR})
  add_test(NAME dos_runtime_fuzz_replay COMMAND dos_runtime_fuzz_replay 30000)
endif()
