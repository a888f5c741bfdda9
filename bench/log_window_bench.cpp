// The log window holding about 16 KiB of lines (the most the log keeps
// before it starts afresh) appending one more: the append alone, and the
// append with the window drawn again, on Qt's offscreen platform. The log's
// own rule runs too (CMyLogWindow clears above 16384 bytes), so the figures
// include the clear that every seventy-odd lines brings.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>
#include <string>

#include "server/admin/CMyLogWindow.h"
#include "server/admin/windows/CMyTextWin.h"

namespace {

struct SFilledLog {
    CMyLogWindow log;
    CMyTextWin window;
    int serial = 0;

    SFilledLog() {
        window.show();
        while (log.Text().size() < CMyLogWindow::kClearAbove - 300) Append();
    }
    void Append() {
        std::string message = "Downloading \xD2report-" + std::to_string(++serial) + ".pdf\xD3";
        std::string_view line = log.AppendLine("127.0.0.1", message);
        window.AppendLine(line, log.Text().size() == line.size());
    }
};

void BM_AppendLine(benchmark::State& state) {
    SFilledLog filled;
    for (auto _ : state) filled.Append();
    state.counters["text_bytes"] = double(filled.log.Text().size());
}
BENCHMARK(BM_AppendLine)->Unit(benchmark::kMicrosecond);

void BM_AppendLineAndDraw(benchmark::State& state) {
    SFilledLog filled;
    for (auto _ : state) {
        filled.Append();
        filled.window.repaint();
    }
}
BENCHMARK(BM_AppendLineAndDraw)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
