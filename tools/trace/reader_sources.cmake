# The trace reader's parts: the file header and chunk index, the scan, the
# decoders and the record grammar the last two share, and the Off records
# read apart from the events. A list of its own for
# the targets that compile the reader themselves (the runtime's tests, for
# their architecture; the fuzzers).
set(OMBREL_TRACE_READER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/reader_header.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reader_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reader_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reader_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/off_cpu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control.cpp)
