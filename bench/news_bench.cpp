// The news category store on disk, each operation opening and closing its
// file as the server does:
//   BM_PostAt/N        the cost of one post (record plus ~200 bytes of data)
//                      into a category that already holds N articles
//                      (threads and replies mixed); it should stay flat or
//                      grow no faster than the 32 index buckets make it;
//   BM_Post100k        100,000 posts into a new category: posts per second,
//                      and bytes on disk per article beside its data;
//   BM_ArticleList     the list of a 10,000-article category: time and bytes;
//   BM_ReadArticle     one article's data from that category;
//   BM_SelfLinkedList  the list of a sparse 64 MiB category whose one thread
//                      is its own next and whose header claims 4 billion
//                      articles: time, list bytes, and how much the process's
//                      peak resident memory grew from before its first list;
//   BM_BesideSQLite/N  where SQLite is found at build time: the same N posts
//                      into one table, one transaction per post, in the same
//                      run (default durability, and with synchronous=OFF,
//                      which like the store does not wait for the disk), and
//                      the ratio of posts per second.
// Files go to a temporary folder (CV_BENCH_DIR, else /tmp), removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "framework/UBytes.h"
#include "framework/UFileSys.h"
#include "server/news/CNZStore.h"
#include "server/news/UNZFile.h"
#include "server/news/UNZFormat.h"
#if CV_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kThreadEvery = 5;  // every fifth post starts a thread
const std::string kData(200, 'd');

std::span<const uint8_t> DataBytes() {
    return std::span(reinterpret_cast<const uint8_t*>(kData.data()), kData.size());
}

struct SBenchFolder {
    std::string path;
    SBenchFolder() {
        const char* dir = getenv("CV_BENCH_DIR");
        std::string pattern = std::string(dir ? dir : "/tmp") + "/cv-news-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) abort();
        path = pattern;
    }
    ~SBenchFolder() { fs::remove_all(path); }
};

SBenchFolder& Folder() {
    static SBenchFolder folder;
    return folder;
}

// The parent of post number k (counting from 0): every fifth post starts a
// thread; the others reply to the thread or to the reply before them, so no
// article gets more than a few direct replies.
uint32_t ParentOf(uint32_t k) {
    if (k % kThreadEvery == 0) return 0;
    const uint32_t thread = k - k % kThreadEvery + 1;
    return k % 2 ? thread : k;  // ids are k + 1
}

void PostOne(CFileRef* file, uint32_t k) {
    const uint32_t id =
        UNZFile::AddArticle(file, ParentOf(k), "A title of some length", "poster", 0);
    UNZFile::AddArticleData(file, id, "text/plain", DataBytes());
}

// A category of n articles, made once and copied for each use.
const std::string& Category(uint32_t n) {
    static std::map<uint32_t, std::string> made;
    std::string& path = made[n];
    if (!path.empty()) return path;
    path = Folder().path + "/base" + std::to_string(n) + ".cnz";
    CFileRef file(path);
    UNZFile::Create(&file, "Bench.cnz", "");
    for (uint32_t k = 0; k < n; ++k) PostOne(&file, k);
    return path;
}

void BM_PostAt(benchmark::State& state) {
    const uint32_t n = uint32_t(state.range(0));
    const std::string copy = Folder().path + "/work.cnz";
    constexpr uint32_t kBatch = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(Category(n), copy, fs::copy_options::overwrite_existing);
        CFileRef file(copy);
        state.ResumeTiming();
        for (uint32_t k = n; k < n + kBatch; ++k) PostOne(&file, k);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["s_per_post"] =
        benchmark::Counter(double(state.iterations() * kBatch),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Post100k(benchmark::State& state) {
    const std::string path = Folder().path + "/post100k.cnz";
    constexpr uint32_t kPosts = 100000;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(path);
        CFileRef file(path);
        UNZFile::Create(&file, "Bench.cnz", "");
        state.ResumeTiming();
        for (uint32_t k = 0; k < kPosts; ++k) PostOne(&file, k);
    }
    state.SetItemsProcessed(state.iterations() * kPosts);
    state.counters["bytes_per_article"] = double(fs::file_size(path)) / kPosts;
    state.counters["data_bytes_per_article"] = double(kData.size());
}

void BM_ArticleList(benchmark::State& state) {
    CFileRef file(Category(10000));
    size_t bytes = 0;
    for (auto _ : state) bytes = UNZFile::GetArticleList(&file).size();
    state.counters["list_bytes"] = double(bytes);
}

void BM_ReadArticle(benchmark::State& state) {
    CFileRef file(Category(10000));
    uint32_t id = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(UNZFile::GetArticleData(&file, id, "text/plain", true));
        id = id % 10000 + 1;
    }
}

uint64_t PeakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return uint64_t(usage.ru_maxrss);
}

// One thread, linked to itself, in a file of 64 MiB that is mostly a hole.
std::string SelfLinkedCategory() {
    const std::string path = Folder().path + "/selflinked.cnz";
    fs::remove(path);
    CFileRef file(path);
    UNZFile::Create(&file, "Loop.cnz", "");
    UNZFile::AddArticle(&file, 0, "Round and round", "poster", 0);
    std::fstream bytes(path, std::ios::in | std::ios::out | std::ios::binary);
    uint8_t header[UNZFormat::kHeaderSize];
    bytes.read(reinterpret_cast<char*>(header), sizeof header);
    const uint32_t thread = UBytes::GetU32(header + 48);  // the first thread's block
    uint8_t value[4];
    UBytes::PutU32(value, thread);
    bytes.seekp(std::streamoff(CNZStore::OffsetOf(thread, UNZFormat::kDefaultBlockSize) +
                               UNZFormat::kNextAt));
    bytes.write(reinterpret_cast<const char*>(value), 4);
    UBytes::PutU32(value, UINT32_MAX);
    bytes.seekp(44);  // the article count
    bytes.write(reinterpret_cast<const char*>(value), 4);
    bytes.close();
    fs::resize_file(path, 64u << 20);
    return path;
}

void BM_SelfLinkedList(benchmark::State& state) {
    CFileRef file(SelfLinkedCategory());
    static const uint64_t peakBefore = PeakResidentKiB();  // before the first list of all
    size_t bytes = 0;
    for (auto _ : state) bytes = UNZFile::GetArticleList(&file).size();
    state.counters["list_bytes"] = double(bytes);
    state.counters["peak_rss_growth_MiB"] = double(PeakResidentKiB() - peakBefore) / 1024;
}

#if CV_HAVE_SQLITE
void Exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) abort();
}

// The same posts as rows of one table, one transaction each.
double SQLitePostsPerSecond(uint32_t n, bool synchronous) {
    const std::string path = Folder().path + "/bench.sqlite";
    fs::remove(path);
    fs::remove(path + "-journal");
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) abort();
    if (!synchronous) Exec(db, "PRAGMA synchronous=OFF");
    Exec(db,
         "CREATE TABLE article (id INTEGER PRIMARY KEY, parent INTEGER, title TEXT, "
         "poster TEXT, flags INTEGER, posted INTEGER, flavour TEXT, data BLOB)");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO article VALUES (?, ?, ?, ?, 0, ?, 'text/plain', ?)", -1,
                       &insert, nullptr);
    const auto start = Clock::now();
    for (uint32_t k = 0; k < n; ++k) {
        Exec(db, "BEGIN");
        sqlite3_bind_int64(insert, 1, k + 1);
        sqlite3_bind_int64(insert, 2, ParentOf(k));
        sqlite3_bind_text(insert, 3, "A title of some length", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, "poster", -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 5, k);
        sqlite3_bind_blob(insert, 6, kData.data(), int(kData.size()), SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) abort();
        sqlite3_reset(insert);
        Exec(db, "COMMIT");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return n / seconds;
}

void BM_BesideSQLite(benchmark::State& state) {
    const uint32_t n = uint32_t(state.range(0));
    const std::string path = Folder().path + "/beside.cnz";
    double news = 0, sqliteDurable = 0, sqliteOff = 0;
    for (auto _ : state) {
        fs::remove(path);
        CFileRef file(path);
        UNZFile::Create(&file, "Bench.cnz", "");
        const auto start = Clock::now();
        for (uint32_t k = 0; k < n; ++k) PostOne(&file, k);
        news = n / std::chrono::duration<double>(Clock::now() - start).count();
        sqliteDurable = SQLitePostsPerSecond(n, true);
        sqliteOff = SQLitePostsPerSecond(n, false);
    }
    state.counters["news_posts_per_s"] = news;
    state.counters["sqlite_posts_per_s"] = sqliteDurable;
    state.counters["sqlite_nosync_posts_per_s"] = sqliteOff;
    state.counters["ratio_vs_sqlite"] = news / sqliteDurable;
    state.counters["ratio_vs_sqlite_nosync"] = news / sqliteOff;
}
BENCHMARK(BM_BesideSQLite)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_PostAt)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Post100k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArticleList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadArticle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelfLinkedList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
