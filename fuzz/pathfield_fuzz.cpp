// Path fields as a hostile client sends them, resolved under a temporary
// root: whatever the bytes, New never crashes and never returns a reference
// outside the root (the only alias in it leads inside).
//
// Input: options selector, name selector, then the path field (and the name).
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "framework/SError.h"
#include "framework/UFileSys.h"

namespace {

constexpr uint32_t kOptions[] = {0x212, 0x20A, 0x002, 0x005, 0x004, 0x001,
                                 0x300, 0x200, 0x000, 0x1FF, 0x3FF};

const std::string& Root() {
    // Never destroyed: the exit handler below still needs it.
    static const std::string& root = *new std::string([] {
        char pattern[] = "/tmp/cv-pathfield-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr) abort();
        std::string path = pattern;
        std::filesystem::create_directories(path + "/Sub/Deep");
        std::filesystem::create_directories(path + "/a-b");
        FILE* file = fopen((path + "/Sub/file.txt").c_str(), "w");
        if (file) fclose(file);
        if (symlink((path + "/Sub").c_str(), (path + "/In.lnk").c_str()) != 0) abort();
        if (symlink((path + "/Sub/file.txt").c_str(), (path + "/File.lnk").c_str()) != 0) abort();
        atexit([] { std::filesystem::remove_all(Root()); });
        return path;
    }());
    return root;
}

bool Under(const std::string& path, const std::string& root) {
    if (path != root && !path.starts_with(root + "/")) return false;
    for (size_t at = path.find("/.."); at != std::string::npos; at = path.find("/..", at + 1)) {
        if (at + 3 == path.size() || path[at + 3] == '/') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string& root = Root();
    uint32_t options = kOptions[data[0] % std::size(kOptions)];
    std::span<const uint8_t> field(data + 2, size - 2);
    std::optional<std::string_view> name;
    if (data[1] & 1) {  // a name given: the last (data[1] >> 1) bytes
        size_t length = std::min<size_t>(data[1] >> 1, field.size());
        name = std::string_view(reinterpret_cast<const char*>(field.data() + field.size() - length),
                                length);
        field = field.first(field.size() - length);
    }
    CFileRef rootRef(root);
    try {
        EFileStatus status;
        TFileRefPtr ref =
            UFileSys::New(&rootRef, field, name, options, (data[1] & 2) ? &status : nullptr);
        if (ref && !Under(ref->Path(), root)) abort();
        if (ref) {
            char real[PATH_MAX];
            if (realpath(ref->Path().c_str(), real) != nullptr && !Under(real, root)) abort();
        }
        std::string text(field.begin(), field.end());
        TFileRefPtr fromText = UFileSys::NewFromText(&rootRef, text, name, options, nullptr);
        if (fromText && !Under(fromText->Path(), root)) abort();
    } catch (const SError&) {
    }
    return 0;
}
