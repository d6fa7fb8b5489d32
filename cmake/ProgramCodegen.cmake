# Code generation shared by the program and its plain twin, so that the probes
# are the only difference between the two; and the hardening of trusted builds.
#
#   -fno-plt          a library call is `call *slot`: its destination is the
#                     slot's value, and nothing lazy stands between.
#   -fno-jump-tables  on x86-64 a jump-table dispatch and an indirect tail jump
#                     are both `jmp *%reg` in the linked image.
#   -mno-red-zone     probe sites push below the stack pointer (x86-64).
#   i386: not position-independent; 32-bit PIE code has no register that holds
#   the image's address at a function's first instruction.
add_library(program_codegen INTERFACE)
target_compile_options(program_codegen INTERFACE
  -fno-plt -fno-jump-tables -fstack-protector-strong -fasynchronous-unwind-tables)
if(WIN32)
  # PE32 (the -z options are ELF's): NX, a relocatable image and a CodeView
  # build id in the debug directory; not position-independent, as on i386
  # Linux. The stack protector's guard and check come from libssp, which the
  # link adds when it is given the flag too.
  target_compile_options(program_codegen INTERFACE -fno-pie)
  target_link_options(program_codegen INTERFACE
    -fstack-protector-strong -Wl,--nxcompat -Wl,--dynamicbase -Wl,--build-id)
elseif(OMBREL_ARCH STREQUAL "i386")
  target_compile_options(program_codegen INTERFACE -fno-pie)
  target_link_options(program_codegen INTERFACE -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack -no-pie)
else()
  target_compile_options(program_codegen INTERFACE -fPIE -mno-red-zone)
  target_link_options(program_codegen INTERFACE -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack -pie)
endif()

# Hardening for every shared library of ours.
add_library(library_hardening INTERFACE)
target_compile_options(library_hardening INTERFACE -fstack-protector-strong)
if(WIN32)
  # The stack protector's guard and check come from libssp: the link needs the flag too.
  target_link_options(library_hardening INTERFACE
    -fstack-protector-strong -Wl,--nxcompat -Wl,--dynamicbase -Wl,--build-id)
else()
  target_link_options(library_hardening INTERFACE
    -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack -Wl,-z,defs)
endif()
