# Writes the header that names this build for the windows module
# (server/admin/CMyWindowsModule.h): the version and a digest of every source
# the executable and the module are made from, with the build's type and
# sanitizer setting, so that a module from any other build, or from older
# sources in the same build folder, is refused. The header is rewritten only
# when the stamp changes.
#   cmake -DLIST=<file of source paths, one a line> -DOUT=<header>
#         -DVERSION=<x.y> -DFLAVOUR=<text> -P build_stamp.cmake
file(STRINGS "${LIST}" sources)
set(digests "${FLAVOUR}")
foreach(source ${sources})
  file(SHA256 "${source}" digest)
  string(APPEND digests "${source}:${digest}\n")
endforeach()
string(SHA256 stamp "${digests}")
string(SUBSTRING "${stamp}" 0 16 stamp)
set(text "#define CV_BUILD_STAMP \"${VERSION}+${stamp}\"\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
