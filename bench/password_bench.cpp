// The cost of checking a password at log-in: one Argon2id digest with the
// parameters of every new record (CMyPasswords::kDigestParams). The server's
// loop is single-threaded, so this is time during which no other request
// runs; it should stay at or below about 10 ms.
#include <benchmark/benchmark.h>

#include <string_view>

#include "store/CMyPasswords.h"

namespace {

std::span<const uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void BM_VerifyDigest(benchmark::State& state) {
    const CMyPassword stored = CMyPassword::Digested(Bytes("a password of 32 bytes, at most!"));
    const bool right = state.range(0) != 0;
    const std::string_view offer = right ? "a password of 32 bytes, at most!" : "a wrong password";
    for (auto _ : state) {
        bool matches = stored.Matches(Bytes(offer));
        benchmark::DoNotOptimize(matches);
        if (matches != right) state.SkipWithError("wrong verdict");
    }
}
BENCHMARK(BM_VerifyDigest)->Arg(1)->Arg(0)->ArgName("right")->Unit(benchmark::kMillisecond);

// An old record's clear password: a constant-time comparison of 32 bytes.
void BM_VerifyOldClear(benchmark::State& state) {
    const CMyPassword stored = CMyPassword::FromClearRecord(Bytes("old clear password"));
    for (auto _ : state) benchmark::DoNotOptimize(stored.Matches(Bytes("old clear passwore")));
}
BENCHMARK(BM_VerifyOldClear)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
