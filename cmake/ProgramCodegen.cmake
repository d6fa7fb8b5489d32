# Code generation shared by the program and its plain twin, so that the probes
# are the only difference between the two (the flags: OmbrelCodegenFlags.cmake).
# Hardening flags are Hardening.cmake's.
include(OmbrelCodegenFlags)
ombrel_codegen_flags(${OMBREL_ARCH} codegen_compile codegen_link)
add_library(program_codegen INTERFACE)
target_compile_options(program_codegen INTERFACE ${codegen_compile})
target_link_options(program_codegen INTERFACE ${codegen_link})
if(OMBREL_ARCH STREQUAL "i386")
  # Double arithmetic in SSE2 registers, as on x86-64: an x87 division under
  # Linux's 64-bit-significand control word rounds the quotient twice, and the
  # workers' printed times would differ from x86-64's in the sixth decimal.
  target_compile_options(program_codegen INTERFACE -msse2 -mfpmath=sse)
endif()
if(WIN32)
  # PE32: a CodeView record in the debug directory is the image's build id.
  target_link_options(program_codegen INTERFACE -Wl,--build-id)
endif()

# Every shared library of ours names each library it needs: no symbol is left
# for the program to bring.
add_library(library_hardening INTERFACE)
if(WIN32)
  # A PE link leaves no symbol undefined anyway; the build id as above.
  target_link_options(library_hardening INTERFACE -Wl,--build-id)
else()
  target_link_options(library_hardening INTERFACE -Wl,-z,defs)
endif()
