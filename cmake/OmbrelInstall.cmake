# What `cmake --install` puts under the prefix. The host build installs the
# tool, the compiler wrappers and the CMake package; each target build
# installs the runtime of its architecture beside the others':
#
#   bin/ombrel, bin/ombrel-cc, bin/ombrel-c++
#   lib/ombrel/i386/libOmbrel110.so, lib/ombrel/x86_64/libOmbrel110.so
#   lib/ombrel/ARCH/libombrel_control.so, include/ombrel_control.h
#   lib/cmake/Ombrel/             find_package(Ombrel)
#   share/man/man1/ombrel.1, ombrel-COMMAND.1; share/bash-completion/completions/ombrel,
#   share/zsh/site-functions/_ombrel
#
# Fixed folders rather than the platform's multiarch library folder: the
# package and the wrappers find the runtime from their own place, whichever
# build installed it.
set(OMBREL_BIN_INSTALL_DIR bin)
set(OMBREL_RUNTIME_INSTALL_DIR lib/ombrel)
set(OMBREL_PACKAGE_INSTALL_DIR lib/cmake/Ombrel)

if(OMBREL_ROLE STREQUAL "host")
  install(TARGETS ombrel RUNTIME DESTINATION ${OMBREL_BIN_INSTALL_DIR})
  # Made from the commands' option tables at build time (tools/ombrel).
  install(DIRECTORY ${CMAKE_BINARY_DIR}/documents/man1/ DESTINATION share/man/man1 FILES_MATCHING PATTERN "*.1")
  install(FILES ${CMAKE_BINARY_DIR}/documents/completions/ombrel DESTINATION share/bash-completion/completions)
  install(FILES ${CMAKE_BINARY_DIR}/documents/completions/_ombrel DESTINATION share/zsh/site-functions)

  include(OmbrelCodegenFlags)
  ombrel_codegen_flags(i386 i386_compile i386_link)
  ombrel_codegen_flags(x86_64 x86_64_compile x86_64_link)
  list(JOIN i386_compile " " OMBREL_I386_COMPILE)
  list(JOIN i386_link " " OMBREL_I386_LINK)
  list(JOIN x86_64_compile " " OMBREL_X86_64_COMPILE)
  list(JOIN x86_64_link " " OMBREL_X86_64_LINK)
  set(OMBREL_REAL_CC ${CMAKE_C_COMPILER})
  set(OMBREL_REAL_CXX ${CMAKE_CXX_COMPILER})
  file(RELATIVE_PATH OMBREL_BIN_TO_RUNTIME /prefix/${OMBREL_BIN_INSTALL_DIR} /prefix/${OMBREL_RUNTIME_INSTALL_DIR})
  foreach(wrapper IN ITEMS ombrel-cc ombrel-c++)
    configure_file(${CMAKE_SOURCE_DIR}/tools/wrappers/ombrel-cc.in ${CMAKE_BINARY_DIR}/wrappers/${wrapper} @ONLY
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    install(PROGRAMS ${CMAKE_BINARY_DIR}/wrappers/${wrapper} DESTINATION ${OMBREL_BIN_INSTALL_DIR})
  endforeach()

  include(CMakePackageConfigHelpers)
  file(RELATIVE_PATH OMBREL_PACKAGE_TO_PREFIX /prefix/${OMBREL_PACKAGE_INSTALL_DIR} /prefix)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/OmbrelConfig.cmake.in ${CMAKE_BINARY_DIR}/package/OmbrelConfig.cmake @ONLY)
  # A 32-bit project uses the same package: the runtime is chosen inside.
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/OmbrelConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
  install(FILES
    ${CMAKE_BINARY_DIR}/package/OmbrelConfig.cmake
    ${CMAKE_BINARY_DIR}/package/OmbrelConfigVersion.cmake
    ${CMAKE_SOURCE_DIR}/cmake/OmbrelInstrument.cmake
    ${CMAKE_SOURCE_DIR}/cmake/OmbrelCodegenFlags.cmake
    DESTINATION ${OMBREL_PACKAGE_INSTALL_DIR})
elseif(TARGET ombrel_runtime)
  # The Windows target has no runtime yet.
  install(TARGETS ombrel_runtime LIBRARY DESTINATION ${OMBREL_RUNTIME_INSTALL_DIR}/${OMBREL_ARCH})
  if(TARGET ombrel_control)
    install(TARGETS ombrel_control LIBRARY DESTINATION ${OMBREL_RUNTIME_INSTALL_DIR}/${OMBREL_ARCH})
    install(FILES ${CMAKE_SOURCE_DIR}/probes/control/ombrel_control.h DESTINATION include)
  endif()
endif()
