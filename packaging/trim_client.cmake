# Run by CPack once the packages' files are staged: CPack makes the server
# folder (the install prefix) in every package, and the client's package has
# nothing there, so the empty folder and its empty parents leave it.
set(stage "${CPACK_TEMPORARY_DIRECTORY}/client")
foreach(folder var/lib/corvane-server var/lib var)
  file(GLOB inside "${stage}/${folder}/*")
  if(EXISTS "${stage}/${folder}" AND NOT inside)
    file(REMOVE_RECURSE "${stage}/${folder}")
  endif()
endforeach()
