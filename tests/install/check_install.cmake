# Installs the build into a fresh prefix and checks that it is a server
# folder the tool recognises: the server, cvserver.dat, corvane-admin and
# corvane-client (and the windows module, where the build makes one) side by
# side with the empty state folders and the web client's page, and no
# systemd unit (only the Debian package installs that).
#   cmake -DBUILD=<build folder> -DPREFIX=<new folder> -P check_install.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
set(module "")
if(EXISTS "${BUILD}/corvane-windows.so")
  set(module corvane-windows.so)
endif()
foreach(item corvane-server corvane-admin corvane-client cvserver.dat ${module} Users Files
        "Files/Uploads" "Files/Drop Box" News
        Web/index.html)
  if(NOT EXISTS "${PREFIX}/${item}")
    message(FATAL_ERROR "the installed folder lacks ${item}")
  endif()
endforeach()
file(GLOB_RECURSE units "${PREFIX}/*.service")
if(units)
  message(FATAL_ERROR "cmake --install put a systemd unit into the folder: ${units}")
endif()
# The tool beside the server works on that folder without --dir.
execute_process(COMMAND "${PREFIX}/corvane-admin" account list
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "corvane-admin in the installed folder: ${result} ${out} ${err}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
