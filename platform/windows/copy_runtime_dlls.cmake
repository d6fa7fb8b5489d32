# Copies the toolchain's DLLs that a program imports, and those they import in
# turn, beside the program (the loader looks in the program's folder first).
# DLLs the toolchain does not ship (KERNEL32, msvcrt) are the system's.
#
#   cmake -DPROGRAM=x.exe -DOBJDUMP=... -DCOMPILER=... -P copy_runtime_dlls.cmake
cmake_minimum_required(VERSION 3.25)
get_filename_component(destination "${PROGRAM}" DIRECTORY)
set(queue "${PROGRAM}")
set(seen "")
while(queue)
  list(POP_FRONT queue file)
  execute_process(COMMAND "${OBJDUMP}" -p "${file}" OUTPUT_VARIABLE headers RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot read the imports of '${file}' with ${OBJDUMP}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${headers}")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
    string(TOLOWER "${dll}" key)
    if(key IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${key}")
    execute_process(COMMAND "${COMPILER}" "-print-file-name=${dll}" OUTPUT_VARIABLE found
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_ABSOLUTE "${found}" AND EXISTS "${found}")
      file(COPY_FILE "${found}" "${destination}/${dll}" ONLY_IF_DIFFERENT)
      list(APPEND queue "${found}")
    endif()
  endforeach()
endwhile()
