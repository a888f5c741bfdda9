// Resume records of any bytes applied to a download of a small file: the
// record is refused with an error or the stream is exactly as long as
// announced, never longer, and its DATA fork never reaches past the file.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/SError.h"
#include "framework/UFileSys.h"

namespace {

constexpr uint32_t kFileSize = 3000;

const std::string& SourceFile() {
    // Never destroyed: the exit handler below still needs it.
    static const std::string& path = *new std::string([] {
        char pattern[] = "/tmp/cv-resume-fuzz-XXXXXX.txt";
        int fd = mkstemps(pattern, 4);
        if (fd < 0) abort();
        std::vector<char> bytes(kFileSize, 'r');
        if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) abort();
        close(fd);
        atexit([] { unlink(SourceFile().c_str()); });
        return std::string(pattern);
    }());
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> record(data, size);
    try {
        UFileSys::ParseResumeRecord(record);
    } catch (const SError&) {
    }
    CFileRef ref(SourceFile());
    try {
        UFileSys::StartFlattenResume(&ref, record);
    } catch (const SError&) {
        return 0;
    }
    uint32_t announced = UFileSys::GetFlattenSize(&ref);
    uint32_t header = 56 + 74 + uint32_t(UFileSys::GetName(&ref).Length());
    if (announced < header || announced > header + kFileSize) abort();
    std::vector<uint8_t> buffer(4096);
    uint32_t total = 0;
    while (uint32_t n = UFileSys::ProcessFlatten(&ref, buffer.data(), uint32_t(buffer.size())))
        total += n;
    if (total != announced) abort();
    return 0;
}
