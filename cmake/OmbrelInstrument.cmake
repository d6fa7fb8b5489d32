# Builds executables with probe sites in every function they compile.
#
#   ombrel_add_instrumented_executable(<name>
#     SOURCES <file>...                 C++ (or C) sources, compiled with the usage
#                                       requirements of LINK_LIBRARIES
#     [LINK_LIBRARIES <item>...]        as target_link_libraries(<name> PRIVATE ...);
#                                       libraries of ombrel_add_instrumented_library
#                                       become part of the program
#     [INCLUDE_DIRECTORIES <dir>...]    [COMPILE_DEFINITIONS <def>...]
#     [COMPILE_OPTIONS <opt>...]
#     [RUNTIME <target>])               the probe runtime: OMBREL_RUNTIME, else
#                                       ombrel_runtime
#
#   ombrel_add_instrumented_library(<name>
#     SOURCES <file>...                 compiled to assembly only; the executables
#                                       that link <name> instrument and link it
#     [LINK_LIBRARIES <item>...]        usage requirements, passed on
#     [INCLUDE_DIRECTORIES <dir>...]    also for the library's users
#     [COMPILE_DEFINITIONS <def>...] [COMPILE_OPTIONS <opt>...])
#
# Every translation unit goes through compile-to-assembly (an OBJECT library
# whose "objects" are g++ -S output), one `ombrel instrument` run over all of
# them, the program's libraries' included (a back-stop after a call into
# another file depends on what the callee contains), assembly, and a link with
# the runtime kept as a needed library, so that the program cannot start
# without it. <name> is an ordinary executable target afterwards; options
# given to it later reach the assembler and the linker, not the compiler.
#
# OMBREL_TOOL and OMBREL_ARCH name the tool and the architecture (OMBREL_FORMAT
# the object format, elf unless set: pe for mingw's assembly); an installed
# package (find_package(Ombrel)) sets them, OMBREL_RUNTIME (Ombrel::runtime)
# and OMBREL_CODEGEN (Ombrel::instrument: the code generation the instrumenter
# needs), which every instrumented target then uses.
#
# The runtime is never instrumented: its probes would call themselves.

function(_ombrel_assembly_library assembly sources)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "" "LINK_LIBRARIES;INCLUDE_DIRECTORIES;COMPILE_DEFINITIONS;COMPILE_OPTIONS")
  # The instrumenter reads the assembly of g++ and clang 14: another
  # compiler's would build a program that does not verify.
  foreach(source IN LISTS sources)
    set(language CXX)
    if(source MATCHES "\\.c$")
      set(language C)
    endif()
    set(id "${CMAKE_${language}_COMPILER_ID}")
    string(REGEX MATCH "^[0-9]+" major "${CMAKE_${language}_COMPILER_VERSION}")
    if(NOT (id STREQUAL "GNU" OR (id STREQUAL "Clang" AND major STREQUAL "14")))
      message(FATAL_ERROR "ombrel: compiler '${CMAKE_${language}_COMPILER}' (${id} ${CMAKE_${language}_COMPILER_VERSION}) "
        "is not supported (the instrumenter and verifier know g++ and clang 14); use one of those")
    endif()
  endforeach()
  add_library(${assembly} OBJECT ${sources})
  # -S with CMake's -c: g++ stops at the earlier stage and writes assembly
  # text under the object's name.
  target_compile_options(${assembly} PRIVATE ${ARG_COMPILE_OPTIONS} -S)
  target_compile_definitions(${assembly} PRIVATE ${ARG_COMPILE_DEFINITIONS})
  target_include_directories(${assembly} PRIVATE ${ARG_INCLUDE_DIRECTORIES})
  target_link_libraries(${assembly} PRIVATE ${ARG_LINK_LIBRARIES} ${OMBREL_CODEGEN})
endfunction()

function(ombrel_add_instrumented_library name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" ""
    "SOURCES;LINK_LIBRARIES;INCLUDE_DIRECTORIES;COMPILE_DEFINITIONS;COMPILE_OPTIONS")
  if(ARG_UNPARSED_ARGUMENTS OR NOT ARG_SOURCES)
    message(FATAL_ERROR "ombrel_add_instrumented_library(${name}): SOURCES required, unknown arguments '${ARG_UNPARSED_ARGUMENTS}'")
  endif()
  set(assembly ${name}.ombrel-assembly)
  _ombrel_assembly_library(${assembly} "${ARG_SOURCES}" LINK_LIBRARIES ${ARG_LINK_LIBRARIES}
    INCLUDE_DIRECTORIES ${ARG_INCLUDE_DIRECTORIES} COMPILE_DEFINITIONS ${ARG_COMPILE_DEFINITIONS}
    COMPILE_OPTIONS ${ARG_COMPILE_OPTIONS})
  # The library itself is its usage requirements; its code is linked into
  # each program that uses it, instrumented with the program.
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${ARG_INCLUDE_DIRECTORIES})
  target_link_libraries(${name} INTERFACE ${ARG_LINK_LIBRARIES})
  set(sources "")
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(path "${source}" ABSOLUTE)
    list(APPEND sources "${path}")
  endforeach()
  set_target_properties(${name} PROPERTIES OMBREL_ASSEMBLY ${assembly} OMBREL_SOURCES "${sources}")
endfunction()

function(ombrel_add_instrumented_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG ""
    "RUNTIME" "SOURCES;LINK_LIBRARIES;INCLUDE_DIRECTORIES;COMPILE_DEFINITIONS;COMPILE_OPTIONS")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ombrel_add_instrumented_executable(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_RUNTIME)
    if(OMBREL_RUNTIME)
      set(ARG_RUNTIME ${OMBREL_RUNTIME})
    else()
      set(ARG_RUNTIME ombrel_runtime)
    endif()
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
  set(runtime_files "")
  if(TARGET ${ARG_RUNTIME})
    get_target_property(imported ${ARG_RUNTIME} IMPORTED)
    if(NOT imported)
      get_target_property(runtime_sources ${ARG_RUNTIME} SOURCES)
      get_target_property(runtime_folder ${ARG_RUNTIME} SOURCE_DIR)
      foreach(source IN LISTS runtime_sources)
        get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${runtime_folder}")
        list(APPEND runtime_files "${source}")
      endforeach()
    endif()
  endif()

  # The program's own sources, then those of its instrumented libraries.
  set(all_sources "")
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(path "${source}" ABSOLUTE)
    list(APPEND all_sources "${path}")
  endforeach()
  set(assemblies ${name}.ombrel-assembly)
  foreach(library IN LISTS ARG_LINK_LIBRARIES)
    if(TARGET ${library})
      get_target_property(library_assembly ${library} OMBREL_ASSEMBLY)
      if(library_assembly)
        get_target_property(library_sources ${library} OMBREL_SOURCES)
        list(APPEND assemblies ${library_assembly})
        list(APPEND all_sources ${library_sources})
      endif()
    endif()
  endforeach()

  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${name}.ombrel)
  set(instrumented "")
  set(names "")
  foreach(path IN LISTS all_sources)
    if(path IN_LIST runtime_files)
      message(FATAL_ERROR
        "ombrel_add_instrumented_executable(${name}): refusing to instrument '${path}', a source of the profiler runtime ${ARG_RUNTIME}")
    endif()
    get_filename_component(file_name "${path}" NAME)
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

  _ombrel_assembly_library(${name}.ombrel-assembly "${ARG_SOURCES}" LINK_LIBRARIES ${ARG_LINK_LIBRARIES}
    INCLUDE_DIRECTORIES ${ARG_INCLUDE_DIRECTORIES} COMPILE_DEFINITIONS ${ARG_COMPILE_DEFINITIONS}
    COMPILE_OPTIONS ${ARG_COMPILE_OPTIONS})
  # Only the compiler's assembly: a resource a library brings as an interface
  # source (the Windows manifest) is compiled for the program itself.
  set(objects "")
  foreach(assembly IN LISTS assemblies)
    list(APPEND objects "$<FILTER:$<TARGET_OBJECTS:${assembly}>,EXCLUDE,\\.res$>")
  endforeach()

  set(format elf)
  if(OMBREL_FORMAT)
    set(format ${OMBREL_FORMAT})
  endif()
  add_custom_command(
    OUTPUT ${instrumented}
    COMMAND ${OMBREL_TOOL} instrument --arch ${OMBREL_ARCH} --format ${format} --out-dir ${folder} ${objects}
    DEPENDS ${objects} ${OMBREL_TOOL}
    COMMENT "Instrumenting ${name}"
    COMMAND_EXPAND_LISTS VERBATIM)
  set_source_files_properties(${instrumented} PROPERTIES GENERATED TRUE LANGUAGE ASM)

  add_executable(${name} ${instrumented})
  add_dependencies(${name} ${assemblies})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
  if(format STREQUAL "pe")
    # The runtime is a DLL's import library: every probe call goes through
    # its `__imp_` slots, and the import table keeps what is referenced.
    target_link_libraries(${name} PRIVATE ${ARG_LINK_LIBRARIES} ${OMBREL_CODEGEN} ${ARG_RUNTIME})
  else()
    # --no-as-needed: the runtime stays a needed library even if a linker
    # default would drop it.
    target_link_libraries(${name} PRIVATE ${ARG_LINK_LIBRARIES} ${OMBREL_CODEGEN}
      "-Wl,--push-state,--no-as-needed" ${ARG_RUNTIME} "-Wl,--pop-state")
  endif()
endfunction()
