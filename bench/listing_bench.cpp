// Listing folders of 1,000 to 10,000 files with GetFolderListing, reading
// every entry back: the time per listing must grow linearly with the count.
// The folders are made once in a temporary folder (CV_BENCH_DIR, else /tmp)
// and removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "framework/UFileSys.h"

namespace {

struct SListingFolders {
    std::string base;
    std::map<int64_t, std::string> folders;  // by file count

    SListingFolders() {
        const char* dir = getenv("CV_BENCH_DIR");
        std::string pattern = std::string(dir ? dir : "/tmp") + "/cv-listing-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) abort();
        base = pattern;
    }
    ~SListingFolders() { std::filesystem::remove_all(base); }

    // A folder of `count` small files with names and extensions of all kinds.
    const std::string& Folder(int64_t count) {
        std::string& folder = folders[count];
        if (!folder.empty()) return folder;
        folder = base + "/n" + std::to_string(count);
        std::filesystem::create_directory(folder);
        static const char* kExtensions[] = {".txt", ".jpg", ".sit", ".mp3", "", ".tar.gz"};
        for (int64_t i = 0; i < count; ++i) {
            std::string name = folder + "/file " + std::to_string(i) + kExtensions[i % 6];
            int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0644);
            if (fd < 0 || write(fd, "data", 4) != 4) abort();
            close(fd);
        }
        return folder;
    }
};

SListingFolders& Folders() {
    static SListingFolders folders;
    return folders;
}

void BM_GetFolderListing(benchmark::State& state) {
    CFileRef folder(Folders().Folder(state.range(0)));
    for (auto _ : state) {
        TFileListing listing = UFileSys::GetFolderListing(&folder);
        uint32_t offset = 0;
        SListingItem item;
        int64_t seen = 0;
        while (UFileSys::GetListingItem(listing, offset, &item)) ++seen;
        if (seen != state.range(0)) abort();
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_GetFolderListing)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
