/*
 * Turns the byte counts of a transfer into a bar that is redrawn in place, or into one closing
 * line when standard error is no terminal. Queued and Add update the counters and hand over to
 * Draw, which limits the pace, builds the figures and has BarLine fit them to the terminal's
 * width. Done draws a last time and ends the bar; the destructor ends it if Done was not reached.
 */
#include "client/CProgress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

// Units change at powers of 1024: 1023 gives "1023 B" and 1536 gives "1.5 KiB".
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

// In UTF-8 the bytes after the first of a character have 10 as their top two bits.
bool IsContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

size_t CodePoints(std::string_view text) {
    size_t n = 0;
    for (char c : text) n += IsContinuation(c) ? 0 : 1;
    return n;
}

// The first `count` code points of the text.
std::string_view Head(std::string_view text, size_t count) {
    size_t at = 0;
    // Stops at the first byte of the character after the last one wanted, so that one keeps all
    // its bytes.
    for (; at < text.size(); ++at) {
        if (IsContinuation(text[at])) continue;
        if (count == 0) break;
        --count;
    }
    return text.substr(0, at);
}

// The last `count` code points of the text.
std::string_view Tail(std::string_view text, size_t count) {
    size_t at = text.size();
    while (at > 0 && count > 0) {
        --at;
        // Going backwards, a character is complete only at its first byte, so the cut cannot fall
        // inside one.
        if (!IsContinuation(text[at])) --count;
    }
    return text.substr(at);
}

// The width of the terminal on standard error; 0 when not known.
size_t TerminalColumns() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

// In the units of the sizes beside it.
std::string RateText(double bytesPerSecond) {
    return SizeText(uint64_t(bytesPerSecond)) + "/s";
}

}  // namespace

// With 40 columns and figures of 20 characters, room is 39 and fixed 22. A name too long to fit
// keeps its last 39 - 22 - 3 = 14 characters, and the line is exactly 39 long.
std::string BarLine(std::string_view name, std::string_view figures, size_t columns) {
    constexpr std::string_view kGap = "  ";
    constexpr std::string_view kCut = "...";
    std::string line = std::string(name) + std::string(kGap) + std::string(figures);
    // Has to come before columns - 1, which would wrap around at 0.
    if (columns == 0) return line;
    const size_t room = columns - 1;
    if (CodePoints(line) <= room) return line;
    const size_t fixed = kGap.size() + CodePoints(figures);
    // Room for the cut and at least one character of the name.
    if (room > fixed + kCut.size())
        return std::string(kCut) + std::string(Tail(name, room - fixed - kCut.size())) +
               std::string(kGap) + std::string(figures);
    return std::string(Head(line, room));
}

CProgress::CProgress(CClientOutput& out, std::string name, uint64_t total, uint64_t already)
    : out_(out),
      name_(std::move(name)),
      total_(total),
      already_(already),
      bar_(isatty(STDERR_FILENO)),
      quiet_(out.quiet) {}

CProgress::~CProgress() {
    // Reached with a bar still drawn when a transfer is abandoned, for instance by an exception.
    // Done clears the flag, so the bar is not ended twice.
    if (drawn_) out_.EndBar();
}

void CProgress::Queued(uint32_t position) {
    queue_ = position;
    // Time spent waiting in the queue would otherwise lower the rate shown.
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
    std::string figures;
    if (queue_ > 0) {
        figures += "waiting in the server's queue, position " + std::to_string(queue_);
    } else {
        double seconds = std::chrono::duration<double>(now - start_).count();
        // Only bytes moved in this run count towards the rate; those held before a resume would
        // make it too high.
        double rate = seconds > 0 ? double(done_) / seconds : 0;
        uint64_t have = already_ + done_;
        figures += SizeText(have) + " / " + SizeText(total_) + "  " + RateText(rate);
        // Guards both steps below: the division by the rate and the unsigned subtraction. With
        // 3000000 bytes left at 40000 a second, left is 75 and the text "1:15 left".
        if (rate > 0 && have < total_) {
            auto left = uint64_t(double(total_ - have) / rate);
            char text[32];
            snprintf(text, sizeof text, "  %llu:%02llu left",
                     static_cast<unsigned long long>(left / 60),
                     static_cast<unsigned long long>(left % 60));
            figures += text;
        }
    }
    out_.Bar(BarLine(name_, figures, TerminalColumns()));
    drawn_ = true;
}

void CProgress::Done(uint64_t fileBytes) {
    if (quiet_) return;
    if (bar_) {
        queue_ = 0;
        // Forced, so that the final figures are not held back by the 200 ms limit.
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
