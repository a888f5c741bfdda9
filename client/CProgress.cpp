#include "client/CProgress.h"

#include <unistd.h>

#include <cstdio>

std::string SizeText(uint64_t bytes) {
    char text[32];
    if (bytes < 1024) {
        snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < (1u << 20)) {
        snprintf(text, sizeof text, "%.1f KiB", double(bytes) / 1024);
    } else if (bytes < (1ull << 30)) {
        snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1 << 20));
    } else {
        snprintf(text, sizeof text, "%.2f GiB", double(bytes) / (1 << 30));
    }
    return text;
}

namespace {

// In the units of the sizes beside it.
std::string RateText(double bytesPerSecond) {
    return SizeText(uint64_t(bytesPerSecond)) + "/s";
}

}  // namespace

CProgress::CProgress(CClientOutput& out, std::string name, uint64_t total, uint64_t already)
    : out_(out),
      name_(std::move(name)),
      total_(total),
      already_(already),
      bar_(isatty(STDERR_FILENO)),
      quiet_(out.quiet) {}

CProgress::~CProgress() {
    if (drawn_) out_.EndBar();
}

void CProgress::Queued(uint32_t position) {
    queue_ = position;
    if (position == 0) start_ = Clock::now();  // the transfer starts now
    Draw(true);
}

void CProgress::Add(uint64_t bytes) {
    done_ += bytes;
    Draw(false);
}

void CProgress::Draw(bool force) {
    if (quiet_ || !bar_) return;
    Clock::time_point now = Clock::now();
    if (!force && now - lastDraw_ < std::chrono::milliseconds(200)) return;
    lastDraw_ = now;
    std::string line = name_ + "  ";
    if (queue_ > 0) {
        line += "waiting in the server's queue, position " + std::to_string(queue_);
    } else {
        double seconds = std::chrono::duration<double>(now - start_).count();
        double rate = seconds > 0 ? double(done_) / seconds : 0;
        uint64_t have = already_ + done_;
        line += SizeText(have) + " / " + SizeText(total_) + "  " + RateText(rate);
        if (rate > 0 && have < total_) {
            auto left = uint64_t(double(total_ - have) / rate);
            char text[32];
            snprintf(text, sizeof text, "  %llu:%02llu left",
                     static_cast<unsigned long long>(left / 60),
                     static_cast<unsigned long long>(left % 60));
            line += text;
        }
    }
    out_.Bar(line);
    drawn_ = true;
}

void CProgress::Done(uint64_t fileBytes) {
    if (quiet_) return;
    if (bar_) {
        queue_ = 0;
        Draw(true);
        out_.EndBar();
        drawn_ = false;
        return;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    char text[96];
    snprintf(text, sizeof text, ": %llu bytes in %.2f s (%s)",
             static_cast<unsigned long long>(fileBytes), seconds,
             RateText(seconds > 0 ? double(done_) / seconds : 0).c_str());
    out_.Error(name_ + text);
}
