# The program runner for ctest's script tests (cmake -P), as run_program.h is
# for the C++ tests: the sanitizers get exit status 86 and log files of their
# own under LOG_DIR, and a report there or on standard error fails the test,
# whatever the program's exit status. Include it once LOG_DIR is set.
set(_sanitizer_log ${LOG_DIR}/sanitizer)
foreach(name ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS)
  if(DEFINED ENV{${name}} AND NOT "$ENV{${name}}" STREQUAL "")
    set(ENV{${name}} "$ENV{${name}}:exitcode=86:log_path=${_sanitizer_log}")
  else()
    set(ENV{${name}} "exitcode=86:log_path=${_sanitizer_log}")
  endif()
endforeach()

# run_program(RC OUT ERR COMMAND...): runs COMMAND, its exit status, standard
# output and standard error into the variables named.
function(run_program rc_var out_var err_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(GLOB logs ${_sanitizer_log}*)
  if(logs OR rc EQUAL 86 OR err MATCHES ": runtime error: |ERROR: AddressSanitizer|ERROR: LeakSanitizer")
    set(report "${err}")
    foreach(log ${logs})
      file(READ ${log} text)
      string(APPEND report "${text}")
    endforeach()
    message(FATAL_ERROR "sanitizer report from ${ARGN} (exit ${rc}):\n${report}")
  endif()
  set(${rc_var} "${rc}" PARENT_SCOPE)
  set(${out_var} "${out}" PARENT_SCOPE)
  set(${err_var} "${err}" PARENT_SCOPE)
endfunction()
