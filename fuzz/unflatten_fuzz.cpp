// Incoming flattened streams of any bytes, taken in pieces into a temporary
// partial file: ProcessUnflatten raises or takes them, never crashes, and
// writes no more file bytes than arrived.
//
// Input: a piece-size byte, then the stream.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "framework/SError.h"
#include "framework/UFileSys.h"

namespace {

const std::string& PartialFile() {
    // Never destroyed: the exit handler below still needs it.
    static const std::string& path = *new std::string([] {
        char pattern[] = "/tmp/cv-unflatten-fuzz-XXXXXX";
        int fd = mkstemp(pattern);
        if (fd < 0) abort();
        close(fd);
        atexit([] { unlink(PartialFile().c_str()); });
        return std::string(pattern);
    }());
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string& path = PartialFile();
    if (truncate(path.c_str(), 0) != 0) abort();
    size_t piece = size_t(data[0]) + 1;
    CFileRef ref(path);
    try {
        UFileSys::StartUnflatten(&ref);
        for (size_t at = 1; at < size; at += piece) {
            uint32_t n = uint32_t(std::min(piece, size - at));
            UFileSys::ProcessUnflatten(&ref, data + at, n);
        }
    } catch (const SError&) {
    }
    UFileSys::EndUnflatten(&ref);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || size_t(st.st_size) > size) abort();
    return 0;
}
