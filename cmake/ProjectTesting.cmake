# GoogleTest for the tests. A target build compiles it from the sources Debian
# ships, so that the 32-bit tests get a 32-bit GoogleTest; the host build uses
# the installed libraries. Either way the targets are GTest::gtest,
# GTest::gtest_main, GTest::gmock and GTest::gmock_main.
function(project_use_googletest)
  if(TARGET GTest::gtest_main)
    return()
  endif()
  if(OMBREL_ROLE STREQUAL "host")
    find_package(GTest REQUIRED)
  else()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  endif()
endfunction()

# A libFuzzer target of the host tools' sources, built by clang (the
# project's compiler is g++) with AddressSanitizer and UBSan, and the
# arguments of its bounded run in a test.
#   project_libfuzzer(<name> SOURCES <file>... DEPENDS <file>... LIBRARIES <-lx>...)
# makes the target <name>_target and sets <name>_PATH to the executable.
set(PROJECT_LIBFUZZER_RUN "-max_total_time=15 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1")
function(project_libfuzzer name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;DEPENDS;LIBRARIES")
  set(path ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(includes tools tools/image tools/common tools/profile tools/model tools/trace/include probes/include
               tools/checked/include)
  list(TRANSFORM includes PREPEND -I${CMAKE_SOURCE_DIR}/)
  add_custom_command(OUTPUT ${path}
    COMMAND ${CLANGXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            ${includes} ${ARG_SOURCES} ${ARG_LIBRARIES} -pthread -o ${path}
    DEPENDS ${ARG_SOURCES} ${ARG_DEPENDS} ${CMAKE_SOURCE_DIR}/tools/model/stack_model.h
    COMMENT "Building ${name} with clang")
  add_custom_target(${name}_target ALL DEPENDS ${path})
  set(${name}_PATH ${path} PARENT_SCOPE)
endfunction()
