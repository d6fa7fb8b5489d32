# The lists of probe names that are not C: the library's version script and
# the DLL's .def, written at configure time from the one table of kinds,
# probes/include/probes/probe_kinds.def. Editing the table reconfigures.
set(OMBREL_PROBE_KINDS_TABLE ${CMAKE_SOURCE_DIR}/probes/include/probes/probe_kinds.def)

# <out>: the exported names of the probes, in the table's order.
function(ombrel_probe_names out)
  file(STRINGS ${OMBREL_PROBE_KINDS_TABLE} rows REGEX "^OMBREL_PROBE_KIND\\(")
  set(names "")
  foreach(row IN LISTS rows)
    if(NOT row MATCHES "^OMBREL_PROBE_KIND\\([0-9]+, *([A-Za-z_][A-Za-z0-9_]*),")
      message(FATAL_ERROR "${OMBREL_PROBE_KINDS_TABLE}: cannot read the probe name of '${row}'")
    endif()
    list(APPEND names ${CMAKE_MATCH_1})
  endforeach()
  if(names STREQUAL "")
    message(FATAL_ERROR "${OMBREL_PROBE_KINDS_TABLE}: no OMBREL_PROBE_KIND rows")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OMBREL_PROBE_KINDS_TABLE})
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# Writes <output> from the template <input>, with @OMBREL_PROBE_EXPORTS@ the
# probe names one a line, each as <prefix><name><suffix>.
function(ombrel_write_probe_exports input output prefix suffix)
  ombrel_probe_names(names)
  set(OMBREL_PROBE_EXPORTS "")
  foreach(name IN LISTS names)
    string(APPEND OMBREL_PROBE_EXPORTS "${prefix}${name}${suffix}\n")
  endforeach()
  string(REGEX REPLACE "\n$" "" OMBREL_PROBE_EXPORTS "${OMBREL_PROBE_EXPORTS}")
  configure_file(${input} ${output} @ONLY)
endfunction()
