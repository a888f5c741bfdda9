// Every operation of the news category store on mutated category files: a
// file with threads, replies and data parts, patched byte by byte from the
// input (or the input taken as a whole file), then a run of operations
// chosen by the input's last bytes. Each must end with a result or an
// SError: no hang, no crash, no allocation beyond the fuzzer's limit, and no
// write far past the end of the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/SError.h"
#include "server/news/CNZStore.h"
#include "server/news/UNZAllocator.h"
#include "server/news/UNZIndex.h"
#include "server/news/UNZReader.h"
#include "server/news/UNZWriter.h"

namespace {

class CBytes final : public CNZMemoryStorage {
public:
    explicit CBytes(std::vector<uint8_t> image) : CNZMemoryStorage(std::move(image)) {}
    void Write(uint64_t offset, const void* buffer, uint32_t count) override {
        // A store must never write further than its bound past the end.
        if (offset > bytes.size() + UNZFormat::kMaxGrowth) abort();
        CNZMemoryStorage::Write(offset, buffer, count);
    }
};

const std::vector<uint8_t>& BaseFile() {
    static const std::vector<uint8_t> base = [] {
        const uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        CBytes file(UNZFile::NewFileImage("Fuzz.cnz", "", std::span<const uint8_t, 16>(id, 16)));
        const uint8_t text[] = "some article text";
        const uint32_t parents[] = {0, 1, 1, 2, 0, 5, 0, 3, 7, 0, 10, 10};
        for (uint32_t parent : parents) {
            CNZStore store(file);
            uint32_t article =
                UNZFile::AddArticle(store, parent, "title", "poster", 0, SDateStamp{});
            CNZStore data(file);
            UNZFile::AddArticleData(data, article, article % 3 ? "text/plain" : "text/html", text);
        }
        CNZStore store(file);
        UNZFile::DeleteArticle(store, 2, false);  // an empty entry with a reply
        return file.bytes;
    }();
    return base;
}

void RunOperation(CBytes& file, uint8_t op, uint8_t arg) {
    CNZStore store(file);
    const uint32_t id = arg % 16;
    const uint8_t data[300] = {0};
    switch (op % 12) {
        case 0:
            UNZFile::GetInfo(store);
            break;
        case 1:
            UNZFile::GetArticleList(store);
            break;
        case 2:
            UNZFile::GetArticleData(store, id, "text/plain", true);
            break;
        case 3:
            UNZFile::GetArticleData(store, id, "text/html", false);
            break;
        case 4:
            UNZFile::AddArticle(store, id, "new", "fuzz", arg, SDateStamp{});
            break;
        case 5:
            UNZFile::AddArticleData(store, id, "text/plain", std::span(data, arg));
            break;
        case 6:
            UNZFile::DeleteArticle(store, id, true);
            break;
        case 7:
            UNZFile::DeleteArticle(store, id, false);
            break;
        case 8:
            UNZFile::FreeBlocks(store, UNZFile::AllocBlocks(store, 1 + arg % 8), 1 + arg % 8);
            break;
        case 9:
            UNZFile::FreeChain(store, arg);
            break;
        case 10: {
            UNZFile::TNZBuckets buckets = UNZFile::ReadBuckets(store);
            std::vector<UNZFile::SNZRun> release;
            UNZFile::IndexRemove(store, buckets, id, release);
            UNZFile::WriteBuckets(store, buckets);
            UNZFile::FreeRuns(store, release);
            break;
        }
        case 11:
            UNZFile::WalkToEnd(store, arg, (arg & 1) ? UNZFormat::kNextAt : 0);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The last bytes choose the operations, two bytes each (at most 8).
    const size_t ops = std::min<size_t>(8, (size - 1) / 8);
    const uint8_t* opBytes = data + size - 2 * ops;
    size_t rest = size - 2 * ops;
    std::vector<uint8_t> image;
    if (data[0] & 0x80) {
        image.assign(data + 1, data + rest);  // the input is the file
    } else {
        image = BaseFile();
        // Patches of (offset u16, value u8), then maybe a cut.
        size_t k = 1;
        for (; k + 3 <= rest; k += 3) {
            size_t at = (size_t(data[k]) << 8 | data[k + 1]) % image.size();
            image[at] = data[k + 2];
        }
        if (data[0] & 0x40) image.resize(image.size() * (data[0] & 0x3F) / 64);
    }
    CBytes file(std::move(image));
    for (size_t k = 0; k < ops; ++k) {
        try {
            RunOperation(file, opBytes[2 * k], opBytes[2 * k + 1]);
        } catch (const SError&) {
        }
    }
    return 0;
}
