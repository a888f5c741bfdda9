// How a transfer shows its progress: on a terminal a bar on standard error
// (bytes, rate, time left; the queue position while the server holds the
// download back), redrawn at most five times a second; otherwise one final
// line. Nothing with --quiet.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/CClientOutput.h"

class CProgress {
public:
    // `total` bytes in all, of which `already` were held before (a resume).
    CProgress(CClientOutput& out, std::string name, uint64_t total, uint64_t already);
    ~CProgress();

    void Queued(uint32_t position);
    void Add(uint64_t bytes);
    // The final line (and the end of the bar): `fileBytes` made it.
    void Done(uint64_t fileBytes);

private:
    void Draw(bool force);

    using Clock = std::chrono::steady_clock;
    CClientOutput& out_;
    const std::string name_;
    const uint64_t total_;
    const uint64_t already_;
    const bool bar_;  // standard error is a terminal
    const bool quiet_;
    uint64_t done_ = 0;  // bytes moved in this run
    uint32_t queue_ = 0;
    bool drawn_ = false;
    Clock::time_point start_ = Clock::now();
    Clock::time_point lastDraw_{};
};

// 1.5 MiB, 12.0 KiB, 512 B.
std::string SizeText(uint64_t bytes);

// A bar's line, the name (UTF-8) and its figures, for a terminal `columns`
// wide (0: its width is not known, and the line is whole). The line never
// reaches the last column: a line that wrapped would leave its first rows
// behind at each redraw, and a line printed above the bar would clear only
// the last one. The name gives way first and keeps its end, the file's own
// name, after "..."; a terminal too narrow even for the figures cuts the line.
std::string BarLine(std::string_view name, std::string_view figures, size_t columns);
