# OMBREL_ARCH names the architecture folder (probes/arch/<arch>) and the
# per-architecture choices below; the toolchain file of a preset decides it.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(OMBREL_ARCH i386)
else()
  set(OMBREL_ARCH x86_64)
endif()

# The object format of the compiler's assembly, for `ombrel instrument --format`.
if(WIN32)
  set(OMBREL_FORMAT pe)
else()
  set(OMBREL_FORMAT elf)
endif()
