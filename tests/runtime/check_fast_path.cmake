# Fails when the fast path's object code touches x87 or vector registers,
# calls anything but the i386 PIC thunk, or reaches thread-locals through
# __tls_get_addr. Run with -DOBJDUMP=... -DOBJECTS=a.o;b.o
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND ${OBJDUMP} -dr --no-show-raw-insn ${object}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "objdump failed on ${object}")
  endif()
  string(REGEX MATCHALL "[^\n]*(%[xyz]mm|%st|%mm[0-7]|\tf[a-z]+ |__tls_get_addr)[^\n]*" bad "${listing}")
  # Every call, with the relocation line objdump prints under it; only the
  # i386 PIC thunk, a two-instruction local helper, may be called.
  string(REGEX MATCHALL "\tcall[^\n]*\n[^\n]*" calls "${listing}")
  list(FILTER calls EXCLUDE REGEX "get_pc_thunk")
  list(APPEND bad ${calls})
  if(bad)
    list(JOIN bad "\n" lines)
    message(FATAL_ERROR "the fast path ${object} must use general registers only and call nothing:\n${lines}")
  endif()
endforeach()
message(STATUS "fast path: general registers only, no calls")
