# A callback declared without the platform's convention must not compile: builds callbacks.cpp
# as it is (it must compile, or the other verdicts mean nothing), then once per callback with
# that one in the host's own convention, each of which must fail with the compiler naming the
# mismatch. Run by ctest:
#   cmake -DCXX=<compiler> -DINCLUDE=<hosted/include> -DSOURCE=<callbacks.cpp> -P convention.cmake
set(cases
  "1:property get handler:KsNtapiHandler"
  "2:property set handler:KsNtapiHandler"
  "3:method handler:KsNtapiHandler"
  "4:pin dispatch Process:ms_abi"
  "5:I/O completion routine:ms_abi"
  "6:system thread start routine:ms_abi"
  "7:object bag free routine:ms_abi"
  "8:work item routine:ms_abi"
  "9:device dispatch Add:ms_abi")

function(compile result output)
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${INCLUDE} ${ARGN} ${SOURCE}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result} ${status} PARENT_SCOPE)
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

compile(status out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "callbacks of the platform's convention do not compile:\n${out}")
endif()

set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE ":" ";" fields "${case}")
  list(GET fields 0 number)
  list(GET fields 1 what)
  list(GET fields 2 expected)
  compile(status out -DCONVENTION_${number}=)
  if(status EQUAL 0)
    message(SEND_ERROR "compiles, of the host's convention: ${what}")
    math(EXPR failures "${failures} + 1")
  elseif(NOT out MATCHES "${expected}")
    message(SEND_ERROR "fails for another reason, of the host's convention: ${what}\n${out}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "refused, of the host's convention: ${what}")
  endif()
endforeach()
list(LENGTH cases count)
math(EXPR passed "${count} - ${failures}")
message(STATUS "${passed} passed, ${failures} failed")
