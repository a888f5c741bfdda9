#include "server/core/CMyLogThrottle.h"

// A window is current while fewer than kWindowSeconds have passed since it
// began; the first line after that starts a new one.
namespace {
bool IsOver(uint32_t windowStart, uint32_t now) {
    return now - windowStart >= CMyLogThrottle::kWindowSeconds;
}
}  // namespace

bool CMyLogThrottle::Admit(uint64_t peer, uint32_t now) {
    SSlot& slot = slots_[SlotOf(peer)];
    if (slot.lines == 0 || IsOver(slot.windowStart, now)) {
        slot.peer = peer;
        slot.windowStart = now;
        slot.lines = 0;
    }
    if (slot.lines < linesPerPeer_ && TakeFromAll(now)) {
        ++slot.lines;
        return true;
    }
    if (heldBack_ == 0) heldBackSince_ = now;
    ++heldBack_;
    return false;
}

uint32_t CMyLogThrottle::TakeSummary() {
    uint32_t n = heldBack_;
    heldBack_ = 0;
    return n;
}

bool CMyLogThrottle::TakeFromAll(uint32_t now) {
    if (allLines_ == 0 || IsOver(allWindowStart_, now)) {
        allWindowStart_ = now;
        allLines_ = 0;
    }
    if (allLines_ >= linesInAll_) return false;
    ++allLines_;
    return true;
}

// Fibonacci hashing: addresses and user ids that differ in their low bits
// land in different slots.
uint32_t CMyLogThrottle::SlotOf(uint64_t peer) {
    return uint32_t((peer * 0x9E3779B97F4A7C15ull) >> 56) % kSlots;
}
