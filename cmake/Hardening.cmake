# The hardening of every binary this project builds: the ombrel tool, the
# runtime, the program, the kernel layer and the tests. Included once, before
# any target, so that each target of the tree gets it.
#
#   -fstack-protector-strong      a canary in every function with a local array
#                                 or an address-taken local
#   -D_FORTIFY_SOURCE=2           size-checked forms (__memcpy_chk, ...) of the
#                                 C library's calls where the buffer's size is
#                                 known; needs optimisation (the presets use -O2)
#   -z relro -z now               every relocation done at load time, then the
#                                 tables made read-only (full RELRO)
#   -z noexecstack                no executable stack, whatever an object says
#
# Position independence is the code generation's choice (ProgramCodegen.cmake):
# the tool and the x86-64 program are PIE, the i386 program is not.
#
# Left out where they must not be: the runtime's fast path (probes/) calls
# nothing and has no stack protector, by its own options, which come after
# these; tests/runtime checks its object code. Under AddressSanitizer the
# library's fortified forms would bypass its interceptors, so the sanitizer
# presets go without _FORTIFY_SOURCE.
option(OMBREL_HARDENING "Build every binary with stack protector, _FORTIFY_SOURCE and full RELRO" ON)
message(STATUS "hardening: ${OMBREL_HARDENING}")

set(OMBREL_HARDENING_COMPILE_FLAGS -fstack-protector-strong)
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
  list(APPEND OMBREL_HARDENING_COMPILE_FLAGS -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
endif()
set(OMBREL_HARDENING_LINK_FLAGS -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
if(WIN32)
  # PE32 has no -z options: NX and a relocatable image instead. mingw's
  # stack protector needs the flag at the link too (libssp).
  set(OMBREL_HARDENING_LINK_FLAGS -fstack-protector-strong -Wl,--nxcompat -Wl,--dynamicbase)
endif()

if(OMBREL_HARDENING)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${OMBREL_HARDENING_COMPILE_FLAGS}>")
  add_link_options(${OMBREL_HARDENING_LINK_FLAGS})
endif()

# The tool reads untrusted files: position-independent, so that ASLR moves it too.
if(OMBREL_ROLE STREQUAL "host")
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
endif()
