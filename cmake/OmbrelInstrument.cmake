# Builds an executable with probe sites in every function it compiles.
#
#   ombrel_add_instrumented_executable(<name>
#     SOURCES <file>...                 C++ (or C) sources, compiled with the usage
#                                       requirements of LINK_LIBRARIES
#     [LINK_LIBRARIES <item>...]        as target_link_libraries(<name> PRIVATE ...)
#     [INCLUDE_DIRECTORIES <dir>...]    [COMPILE_DEFINITIONS <def>...]
#     [COMPILE_OPTIONS <opt>...]
#     [RUNTIME <target>])               the probe runtime, default ombrel_runtime
#
# Every translation unit goes through compile-to-assembly (an OBJECT library
# whose "objects" are g++ -S output), one `ombrel instrument` run over all of
# them (a back-stop after a call into another file depends on what the callee
# contains), assembly, and a link with the runtime kept as a needed library,
# so that the program cannot start without it. <name> is an ordinary
# executable target afterwards; options given to it later reach the assembler
# and the linker, not the compiler.
#
# The runtime is never instrumented: its probes would call themselves.
function(ombrel_add_instrumented_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG ""
    "RUNTIME" "SOURCES;LINK_LIBRARIES;INCLUDE_DIRECTORIES;COMPILE_DEFINITIONS;COMPILE_OPTIONS")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ombrel_add_instrumented_executable(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_RUNTIME)
    set(ARG_RUNTIME ombrel_runtime)
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "ombrel_add_instrumented_executable(${name}): no SOURCES")
  endif()
  if(NOT OMBREL_TOOL OR NOT OMBREL_ARCH)
    message(FATAL_ERROR "ombrel_add_instrumented_executable(${name}): OMBREL_TOOL and OMBREL_ARCH must be set")
  endif()

  # Refuse the runtime, by name and by any source it is built from.
  if(name STREQUAL ARG_RUNTIME)
    message(FATAL_ERROR "ombrel_add_instrumented_executable(${name}): refusing to instrument the profiler runtime")
  endif()
  if(TARGET ${ARG_RUNTIME})
    get_target_property(runtime_sources ${ARG_RUNTIME} SOURCES)
    get_target_property(runtime_folder ${ARG_RUNTIME} SOURCE_DIR)
    foreach(source IN LISTS runtime_sources)
      get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${runtime_folder}")
      list(APPEND runtime_files "${source}")
    endforeach()
  endif()

  set(assembly ${name}.ombrel-assembly)
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${name}.ombrel)
  set(instrumented "")
  set(names "")
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(path "${source}" ABSOLUTE)
    if(path IN_LIST runtime_files)
      message(FATAL_ERROR
        "ombrel_add_instrumented_executable(${name}): refusing to instrument '${source}', a source of the profiler runtime ${ARG_RUNTIME}")
    endif()
    get_filename_component(file_name "${source}" NAME)
    if(file_name MATCHES "\\.(h|hh|hpp|hxx|inc)$")
      continue()
    endif()
    # The tool names each output after its input's file name.
    if(file_name IN_LIST names)
      message(FATAL_ERROR "ombrel_add_instrumented_executable(${name}): two sources named '${file_name}'")
    endif()
    list(APPEND names "${file_name}")
    list(APPEND instrumented "${folder}/${file_name}.s")
  endforeach()

  add_library(${assembly} OBJECT ${ARG_SOURCES})
  # -S with CMake's -c: g++ stops at the earlier stage and writes assembly
  # text under the object's name.
  target_compile_options(${assembly} PRIVATE ${ARG_COMPILE_OPTIONS} -S)
  target_compile_definitions(${assembly} PRIVATE ${ARG_COMPILE_DEFINITIONS})
  target_include_directories(${assembly} PRIVATE ${ARG_INCLUDE_DIRECTORIES})
  target_link_libraries(${assembly} PRIVATE ${ARG_LINK_LIBRARIES})

  add_custom_command(
    OUTPUT ${instrumented}
    COMMAND ${OMBREL_TOOL} instrument --arch ${OMBREL_ARCH} --out-dir ${folder} $<TARGET_OBJECTS:${assembly}>
    DEPENDS $<TARGET_OBJECTS:${assembly}> ${OMBREL_TOOL}
    COMMENT "Instrumenting ${name}"
    COMMAND_EXPAND_LISTS VERBATIM)
  set_source_files_properties(${instrumented} PROPERTIES GENERATED TRUE LANGUAGE ASM)

  add_executable(${name} ${instrumented})
  add_dependencies(${name} ${assembly})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
  # --no-as-needed: the runtime stays a needed library even if a linker
  # default would drop it.
  target_link_libraries(${name} PRIVATE ${ARG_LINK_LIBRARIES}
    "-Wl,--push-state,--no-as-needed" ${ARG_RUNTIME} "-Wl,--pop-state")
endfunction()
