# Builds the Debian packages of a build into a fresh folder and checks each
# one's dependencies and files with dpkg-deb: the server package holds the
# server folder, the unit and the man pages and depends on no Qt library;
# the windows package holds the module alone and depends on the server
# package of the same version and on Qt; the client package holds the client
# and its man page. Without dpkg-deb it says so and is skipped.
#   cmake -DBUILD=<build folder> -DOUT=<new folder> -DVERSION=<x.y>
#         -DWINDOWS=<ON|OFF> -P check_packages.cmake
find_program(DPKG_DEB dpkg-deb)
if(NOT DPKG_DEB)
  message("SKIPPED: dpkg-deb is missing, no package is built")
  return()
endif()
file(REMOVE_RECURSE "${OUT}")
execute_process(COMMAND cpack -G DEB -B "${OUT}" --config "${BUILD}/CPackConfig.cmake"
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${result}\n${out}\n${err}")
endif()

function(cv_deb package out)
  file(GLOB deb "${OUT}/${package}_${VERSION}_*.deb")
  if(NOT deb)
    file(GLOB made "${OUT}/*.deb")
    message(FATAL_ERROR "no package ${package}; made: ${made}")
  endif()
  set(${out} "${deb}" PARENT_SCOPE)
endfunction()
function(cv_field deb field out)
  execute_process(COMMAND "${DPKG_DEB}" -f "${deb}" ${field} OUTPUT_VARIABLE text
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
# The package's paths, one a line, without the leading "." and trailing "/".
function(cv_files deb out)
  execute_process(COMMAND "${DPKG_DEB}" --contents "${deb}" OUTPUT_VARIABLE listing)
  string(REGEX REPLACE "[^\n]* \\./" "/" listing "${listing}")
  string(REGEX REPLACE "/\n" "\n" listing "${listing}")
  set(${out} "\n${listing}" PARENT_SCOPE)
endfunction()
function(cv_expect_files deb listing)
  foreach(path ${ARGN})
    string(FIND "${listing}" "\n${path}\n" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${deb} lacks ${path}:${listing}")
    endif()
  endforeach()
endfunction()
function(cv_forbid deb what text)
  foreach(pattern ${ARGN})
    if(text MATCHES "${pattern}")
      message(FATAL_ERROR "${deb}: ${what} matches ${pattern}:\n${text}")
    endif()
  endforeach()
endfunction()

set(folder /var/lib/corvane-server)
cv_deb(corvane-server server)
cv_field("${server}" Depends depends)
cv_forbid("${server}" Depends "${depends}" "[Qq][Tt]" "libx" "libgl")
cv_forbid("${server}" Depends "x${depends}" "^x$")
if(NOT depends MATCHES "adduser")
  message(FATAL_ERROR "${server} does not depend on adduser: ${depends}")
endif()
cv_files("${server}" files)
cv_expect_files("${server}" "${files}" ${folder}/corvane-server ${folder}/corvane-admin
  ${folder}/cvserver.dat ${folder}/Users ${folder}/Files/Uploads "${folder}/Files/Drop Box"
  ${folder}/News /lib/systemd/system/corvane-server.service
  /usr/share/man/man8/corvane-server.8.gz /usr/share/man/man8/corvane-admin.8.gz
  /usr/share/bash-completion/completions/corvane-admin /usr/share/doc/corvane-server/copyright)
cv_forbid("${server}" files "${files}" "corvane-windows" "corvane-client")
execute_process(COMMAND "${DPKG_DEB}" --info "${server}" OUTPUT_VARIABLE info)
foreach(script postinst prerm postrm)
  if(NOT info MATCHES "[ ]${script}[ \n]")
    message(FATAL_ERROR "${server} has no ${script}:\n${info}")
  endif()
endforeach()

cv_deb(corvane-client client)
cv_field("${client}" Depends depends)
cv_forbid("${client}" Depends "${depends}" "[Qq][Tt]" "corvane-server")
cv_files("${client}" files)
cv_expect_files("${client}" "${files}" /usr/bin/corvane-client
  /usr/share/man/man1/corvane-client.1.gz /usr/share/bash-completion/completions/corvane-client
  /usr/share/doc/corvane-client/copyright)
cv_forbid("${client}" files "${files}" "/var/lib" "corvane-admin")

file(GLOB windows "${OUT}/corvane-server-windows_*.deb")
if(WINDOWS)
  cv_deb(corvane-server-windows windows)
  cv_field("${windows}" Depends depends)
  foreach(needed "corvane-server \\(= ${VERSION}\\)" "libqt6widgets6" "libqt6multimedia6")
    if(NOT depends MATCHES "${needed}")
      message(FATAL_ERROR "${windows} does not depend on ${needed}: ${depends}")
    endif()
  endforeach()
  cv_files("${windows}" files)
  cv_expect_files("${windows}" "${files}" ${folder}/corvane-windows.so
    /usr/share/doc/corvane-server-windows/copyright)
  cv_forbid("${windows}" files "${files}" "${folder}/corvane-server\n" "corvane-admin" "/usr/bin"
    "/lib/systemd")
elseif(windows)
  message(FATAL_ERROR "a build without windows made ${windows}")
endif()
file(REMOVE_RECURSE "${OUT}")
