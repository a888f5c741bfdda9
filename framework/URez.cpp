// The resource file, read whole at start-up and looked up in memory.
//
// cvserver.dat (big-endian; packed by resources/cvrez_pack.cpp):
//   file  := "CVRZ" version:u16(=1) count:u16 entry*count
//   entry := type:4 id:i16 length:u32 data:length
// The file ends with its last entry; anything else is damage.
#include "framework/URez.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/SError.h"
#include "framework/UBytes.h"

namespace {

constexpr uint16_t kVersion = 1;

struct SEntry {
    char type[4];
    int16_t id;
    uint32_t offset;  // of the data in gBytes
    uint32_t length;
};

std::string gBytes;          // the whole file while open
std::vector<SEntry> gIndex;  // its entries, in file order
bool gOpen = false;

// Class 6 code 101, keeping the system's error number when there is one.
[[noreturn]] void RaiseNotFound(int osError) {
    SError e;
    e.errClass = errClass_Resource;
    e.code = errRez_NotFound;
    e.osError = osError;
    throw e;
}

std::string ReadWhole(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) RaiseNotFound(errno);
    std::string bytes;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int osError = errno;
            close(fd);
            RaiseNotFound(osError);
        }
        if (n == 0) break;
        bytes.append(chunk, size_t(n));
    }
    close(fd);
    return bytes;
}

// Raises class 6 code 101 when the bytes do not follow the grammar.
std::vector<SEntry> ParseIndex(const std::string& bytes) {
    const auto* base = reinterpret_cast<const uint8_t*>(bytes.data());
    UBytes::CReader in(std::span<const uint8_t>(base, bytes.size()));
    std::span<const uint8_t> magic;
    uint16_t version = 0, count = 0;
    if (!in.GetBytes(4, magic) || std::memcmp(magic.data(), "CVRZ", 4) != 0 ||
        !in.GetU16(version) || version != kVersion || !in.GetU16(count))
        RaiseNotFound(0);
    std::vector<SEntry> index;
    index.reserve(count);
    for (uint16_t k = 0; k < count; ++k) {
        std::span<const uint8_t> type;
        uint16_t id = 0;
        uint32_t length = 0;
        if (!in.GetBytes(4, type) || !in.GetU16(id) || !in.GetU32(length)) RaiseNotFound(0);
        SEntry e{{}, int16_t(id), uint32_t(bytes.size() - in.Remaining()), length};
        std::memcpy(e.type, type.data(), 4);
        if (!in.Skip(length)) RaiseNotFound(0);
        index.push_back(e);
    }
    if (in.Remaining() != 0) RaiseNotFound(0);
    return index;
}

}  // namespace

namespace URez {

void Open(const std::string& path) {
    Close();
    std::string bytes = ReadWhole(path);
    std::vector<SEntry> index = ParseIndex(bytes);
    gBytes = std::move(bytes);
    gIndex = std::move(index);
    gOpen = true;
}

bool IsOpen() {
    return gOpen;
}

void Close() {
    gBytes.clear();
    gBytes.shrink_to_fit();
    gIndex.clear();
    gOpen = false;
}

std::optional<std::string_view> Find(const char type[4], int16_t id) {
    for (const SEntry& e : gIndex) {
        if (e.id == id && std::memcmp(e.type, type, 4) == 0)
            return std::string_view(gBytes.data() + e.offset, e.length);
    }
    return std::nullopt;
}

}  // namespace URez
