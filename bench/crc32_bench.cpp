// The repeat check's cost per relayed text: the CRC-32/MPEG-2 of a chat line
// (at most 8192 bytes) or of a private message or broadcast (at most 4096),
// table-driven, eight bytes per step; and, beside it, making the relayed line
// of an 8 KiB text (in one piece, or in lines of 64 bytes), which every chat
// line also pays once before its fan-out.
#include <benchmark/benchmark.h>

#include <string>

#include "server/chat/CMyChat.h"
#include "server/chat/CMyChatGuards.h"

namespace {

std::string Text(size_t size, bool lines) {
    std::string text;
    for (size_t i = 0; i < size; ++i)
        text.push_back(lines && i % 64 == 63 ? '\r' : char('a' + i % 26));
    return text;
}

void BM_Checksum(benchmark::State& state) {
    const std::string text = Text(size_t(state.range(0)), false);
    for (auto _ : state) benchmark::DoNotOptimize(CMyChatGuards::Checksum(text));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Checksum)->Arg(8192)->Arg(4096)->Arg(64)->Unit(benchmark::kNanosecond);

void BM_ChatLine(benchmark::State& state) {
    const std::string text = Text(8192, state.range(0) != 0);
    const PStr63 prefix = CMyChat::ChatPrefix(PStr31("bob"), false);
    for (auto _ : state) benchmark::DoNotOptimize(CMyChat::ChatLine(prefix, text));
}
BENCHMARK(BM_ChatLine)->Arg(0)->Arg(1)->ArgName("lines")->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
