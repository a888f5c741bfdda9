# The server executable maps no Qt library (the windows are a module loaded
# only to show them); the module, where the build makes one, does, which
# shows that the check below recognises Qt in ldd's words.
#   cmake -DSERVER=<corvane-server> [-DMODULE=<corvane-windows.so>] -P check_links.cmake
function(cv_ldd file out)
  execute_process(COMMAND ldd "${file}" RESULT_VARIABLE result OUTPUT_VARIABLE text
                  ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "ldd ${file} failed: ${result} ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
cv_ldd("${SERVER}" server)
string(REGEX MATCHALL "libQt[^ \t\n]*" qt "${server}")
if(qt)
  message(FATAL_ERROR "corvane-server links Qt: ${qt}")
endif()
if(MODULE)
  cv_ldd("${MODULE}" module)
  if(NOT module MATCHES "libQt6Widgets")
    message(FATAL_ERROR "the windows module maps no Qt Widgets:\n${module}")
  endif()
endif()
