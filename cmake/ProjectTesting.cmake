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
