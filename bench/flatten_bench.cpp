// Flattening a 1 GiB file into 2 MiB buffers beside a plain sequential read
// of the same file into the same buffers, and taking a 1 GiB stream into a
// new file beside a plain sequential write. The file is made once in a
// temporary folder (CV_BENCH_DIR, else /tmp) and removed at the end; it stays
// in the page cache, so both sides of each pair measure the same copy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "framework/SError.h"
#include "framework/UBytes.h"
#include "framework/UFileSys.h"

namespace {

constexpr uint64_t kFileSize = uint64_t(1) << 30;
constexpr uint32_t kBuffer = 2 << 20;

struct SBenchFolder {
    std::string folder;
    std::string source;  // the 1 GiB file
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kBuffer);

    SBenchFolder() {
        const char* base = getenv("CV_BENCH_DIR");
        std::string pattern = std::string(base ? base : "/tmp") + "/cv-flatten-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) abort();
        folder = pattern;
        source = folder + "/big.bin";
        for (uint32_t i = 0; i < kBuffer; ++i) buffer[i] = uint8_t(i * 31 + 7);
        int fd = open(source.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        for (uint64_t done = 0; done < kFileSize; done += kBuffer) {
            if (write(fd, buffer.data(), kBuffer) != ssize_t(kBuffer)) abort();
        }
        close(fd);
    }
    ~SBenchFolder() { std::filesystem::remove_all(folder); }
};

SBenchFolder& Bench() {
    static SBenchFolder bench;
    return bench;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Reads the file sequentially into the buffer; returns the bytes read.
uint64_t PlainRead(SBenchFolder& b) {
    int fd = open(b.source.c_str(), O_RDONLY);
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    uint64_t offset = 0;
    while (ssize_t n = pread(fd, b.buffer.data(), kBuffer, off_t(offset))) {
        if (n < 0) abort();
        offset += uint64_t(n);
    }
    close(fd);
    benchmark::DoNotOptimize(b.buffer.data());
    return offset;
}

// Produces the whole flattened stream of the file into the buffer.
uint64_t Flatten(SBenchFolder& b) {
    CFileRef ref(b.source);
    UFileSys::StartFlatten(&ref);
    uint64_t stream = UFileSys::GetFlattenSize(&ref);
    for (uint64_t left = stream; left > 0;) {
        uint32_t ask = uint32_t(std::min<uint64_t>(left, kBuffer));
        left -= UFileSys::ProcessFlatten(&ref, b.buffer.data(), ask);
    }
    benchmark::DoNotOptimize(b.buffer.data());
    return stream;
}

// The stream's head: stream header, INFO fork, DATA header for kFileSize bytes.
std::vector<uint8_t> StreamHead() {
    std::vector<uint8_t> head(24 + 16 + 74 + 16, 0);
    UBytes::PutU32(head.data(), FourCC("FILP"));
    UBytes::PutU16(head.data() + 4, 1);
    UBytes::PutU16(head.data() + 22, 2);
    UBytes::PutU32(head.data() + 24, FourCC("INFO"));
    UBytes::PutU32(head.data() + 36, 74);
    UBytes::PutU32(head.data() + 40, FourCC("MWIN"));
    UBytes::PutU32(head.data() + 114, FourCC("DATA"));
    UBytes::PutU32(head.data() + 126, uint32_t(kFileSize));
    return head;
}

// Writes kFileSize bytes into a new file in buffer-sized pieces.
uint64_t PlainWrite(SBenchFolder& b, const std::string& target) {
    close(open(target.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644));  // as an upload's new file
    int fd = open(target.c_str(), O_RDWR);
    for (uint64_t offset = 0; offset < kFileSize; offset += kBuffer) {
        if (pwrite(fd, b.buffer.data(), kBuffer, off_t(offset)) != ssize_t(kBuffer)) abort();
    }
    close(fd);
    return kFileSize;
}

// Takes a stream of kFileSize file bytes into a new file in buffer-sized pieces.
uint64_t Unflatten(SBenchFolder& b, const std::string& target) {
    static const std::vector<uint8_t> head = StreamHead();
    close(open(target.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644));
    CFileRef ref(target);
    UFileSys::StartUnflatten(&ref);
    UFileSys::ProcessUnflatten(&ref, head.data(), uint32_t(head.size()));
    for (uint64_t offset = 0; offset < kFileSize; offset += kBuffer) {
        UFileSys::ProcessUnflatten(&ref, b.buffer.data(), kBuffer);
    }
    UFileSys::EndUnflatten(&ref);
    return kFileSize + head.size();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

// Runs `plain` and `ours` in turn, the order swapped each iteration, and
// reports the median rate of each and the median of the per-iteration
// ratios, so that both sides are measured at the same moments of a busy
// machine.
template <typename Plain, typename Ours>
void Pair(benchmark::State& state, Plain plain, Ours ours, const std::function<void()>& after) {
    std::vector<double> plainRates, oursRates, ratios;
    bool oursFirst = false;
    for (auto _ : state) {
        double rate[2] = {0, 0};  // plain, ours
        for (int turn = 0; turn < 2; ++turn) {
            bool isOurs = (turn == 0) == oursFirst;
            auto start = std::chrono::steady_clock::now();
            double bytes = double(isOurs ? ours() : plain());
            rate[isOurs] = bytes / Seconds(start) / 1e9;
            state.PauseTiming();
            after();
            state.ResumeTiming();
        }
        plainRates.push_back(rate[0]);
        oursRates.push_back(rate[1]);
        ratios.push_back(rate[1] / rate[0]);
        oursFirst = !oursFirst;
    }
    state.counters["plain_GBps"] = Median(plainRates);
    state.counters["ours_GBps"] = Median(oursRates);
    state.counters["ratio"] = Median(ratios);
}

void BM_ProcessFlattenVsPlainRead(benchmark::State& state) {
    SBenchFolder& b = Bench();
    Pair(
        state, [&] { return PlainRead(b); }, [&] { return Flatten(b); }, [] {});
}

void BM_ProcessUnflattenVsPlainWrite(benchmark::State& state) {
    SBenchFolder& b = Bench();
    std::string target = b.folder + "/written.bin";
    Pair(
        state, [&] { return PlainWrite(b, target); }, [&] { return Unflatten(b, target); },
        [&] { unlink(target.c_str()); });
}

BENCHMARK(BM_ProcessFlattenVsPlainRead)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_ProcessUnflattenVsPlainWrite)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
