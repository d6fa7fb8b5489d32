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
#   ombrel_add_instrumented_library(<name> [SHARED]
#     SOURCES <file>...                 compiled to assembly only; the executables
#                                       that link <name> instrument and link it;
#                                       SHARED (x86-64 ELF): position-independent,
#                                       instrumented on its own and linked as a
#                                       shared library that needs the runtime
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
  cmake_parse_arguments(PARSE_ARGV 2 ARG "PIC" "" "LINK_LIBRARIES;INCLUDE_DIRECTORIES;COMPILE_DEFINITIONS;COMPILE_OPTIONS")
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
  if(NOT ARG_PIC)
    target_link_libraries(${assembly} PRIVATE ${ARG_LINK_LIBRARIES} ${OMBREL_CODEGEN})
    return()
  endif()
  # A shared library's code: the code generation with -fPIC for its -fPIE,
  # which would otherwise come after the library's own options and win.
  set(codegen "")
  if(TARGET ${OMBREL_CODEGEN})
    get_target_property(codegen ${OMBREL_CODEGEN} INTERFACE_COMPILE_OPTIONS)
  endif()
  list(REMOVE_ITEM codegen -fPIE -fpie)
  target_compile_options(${assembly} PRIVATE ${codegen} -fPIC)
  target_link_libraries(${assembly} PRIVATE ${ARG_LINK_LIBRARIES})
endfunction()

# The one `ombrel instrument` run over a target's assemblies: `instrumented`
# is set to the files it writes, in `folder`. Sources of the runtime are
# refused by path.
function(_ombrel_instrument name folder runtime all_sources assemblies instrumented)
  set(runtime_files "")
  if(TARGET ${runtime})
    get_target_property(imported ${runtime} IMPORTED)
    if(NOT imported)
      get_target_property(runtime_sources ${runtime} SOURCES)
      get_target_property(runtime_folder ${runtime} SOURCE_DIR)
      foreach(source IN LISTS runtime_sources)
        get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${runtime_folder}")
        list(APPEND runtime_files "${source}")
      endforeach()
    endif()
  endif()
  set(files "")
  set(names "")
  foreach(path IN LISTS all_sources)
    if(path IN_LIST runtime_files)
      message(FATAL_ERROR
        "ombrel_add_instrumented_executable(${name}): refusing to instrument '${path}', a source of the profiler runtime ${runtime}")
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
    list(APPEND files "${folder}/${file_name}.s")
  endforeach()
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
    OUTPUT ${files}
    COMMAND ${OMBREL_TOOL} instrument --arch ${OMBREL_ARCH} --format ${format} --out-dir ${folder} ${objects}
    DEPENDS ${objects} ${OMBREL_TOOL}
    COMMENT "Instrumenting ${name}"
    COMMAND_EXPAND_LISTS VERBATIM)
  set_source_files_properties(${files} PROPERTIES GENERATED TRUE LANGUAGE ASM)
  set(${instrumented} ${files} PARENT_SCOPE)
endfunction()

function(ombrel_add_instrumented_library name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "SHARED" "RUNTIME"
    "SOURCES;LINK_LIBRARIES;INCLUDE_DIRECTORIES;COMPILE_DEFINITIONS;COMPILE_OPTIONS")
  if(ARG_UNPARSED_ARGUMENTS OR NOT ARG_SOURCES)
    message(FATAL_ERROR "ombrel_add_instrumented_library(${name}): SOURCES required, unknown arguments '${ARG_UNPARSED_ARGUMENTS}'")
  endif()
  set(assembly ${name}.ombrel-assembly)
  if(ARG_SHARED)
    _ombrel_add_shared_library(${name} ${assembly})
    return()
  endif()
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

# A shared library with probes of its own: its assembly instrumented alone
# (its calls of other libraries are calls that leave), linked with the
# runtime as a needed library. Position-independent i386 code reaches data
# through a GOT base register that a function's entry has not formed yet,
# where the entry site must go, so i386 has no such libraries yet.
macro(_ombrel_add_shared_library name assembly)
  if(NOT OMBREL_ARCH STREQUAL "x86_64" OR (OMBREL_FORMAT AND NOT OMBREL_FORMAT STREQUAL "elf"))
    message(FATAL_ERROR "ombrel_add_instrumented_library(${name} SHARED): shared libraries with probes are built "
      "for x86-64 ELF only (position-independent i386 code has no probe sites yet); build ${name} as an ordinary "
      "library or without SHARED")
  endif()
  if(NOT ARG_RUNTIME)
    if(OMBREL_RUNTIME)
      set(ARG_RUNTIME ${OMBREL_RUNTIME})
    else()
      set(ARG_RUNTIME ombrel_runtime)
    endif()
  endif()
  _ombrel_assembly_library(${assembly} "${ARG_SOURCES}" PIC LINK_LIBRARIES ${ARG_LINK_LIBRARIES}
    INCLUDE_DIRECTORIES ${ARG_INCLUDE_DIRECTORIES} COMPILE_DEFINITIONS ${ARG_COMPILE_DEFINITIONS}
    COMPILE_OPTIONS ${ARG_COMPILE_OPTIONS})
  set(_ombrel_sources "")
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(path "${source}" ABSOLUTE)
    list(APPEND _ombrel_sources "${path}")
  endforeach()
  _ombrel_instrument(${name} ${CMAKE_CURRENT_BINARY_DIR}/${name}.ombrel ${ARG_RUNTIME} "${_ombrel_sources}" ${assembly}
    _ombrel_instrumented)
  add_library(${name} SHARED ${_ombrel_instrumented})
  add_dependencies(${name} ${assembly})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
  target_include_directories(${name} INTERFACE ${ARG_INCLUDE_DIRECTORIES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK_LIBRARIES}
    "-Wl,--push-state,--no-as-needed" ${ARG_RUNTIME} "-Wl,--pop-state")
endmacro()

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

  _ombrel_assembly_library(${name}.ombrel-assembly "${ARG_SOURCES}" LINK_LIBRARIES ${ARG_LINK_LIBRARIES}
    INCLUDE_DIRECTORIES ${ARG_INCLUDE_DIRECTORIES} COMPILE_DEFINITIONS ${ARG_COMPILE_DEFINITIONS}
    COMPILE_OPTIONS ${ARG_COMPILE_OPTIONS})
  _ombrel_instrument(${name} ${CMAKE_CURRENT_BINARY_DIR}/${name}.ombrel ${ARG_RUNTIME} "${all_sources}" "${assemblies}"
    instrumented)
  set(format elf)
  if(OMBREL_FORMAT)
    set(format ${OMBREL_FORMAT})
  endif()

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
