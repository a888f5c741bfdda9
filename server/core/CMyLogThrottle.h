// Keeps peers from filling the logs. Lines a peer's own actions cause (a
// failed request in "Error Log.txt", a refused transfer connection in the
// log) are admitted a few a second per peer and a few dozen a second in all;
// the rest are counted, and the count is written once as one summary line
// when its window is over (SummaryDue, TakeSummary), so the operator still
// learns how much happened.
//
// Peers are named by a 64-bit key of the caller's choice (a client's user id,
// an address). The table of peers is fixed in size: keys that share a slot
// share its allowance, so a peer with many names costs no memory, only the
// allowance of the peers it collides with, and never more than the total.
#pragma once

#include <array>
#include <cstdint>

class CMyLogThrottle {
public:
    static constexpr uint32_t kLinesPerPeer = 3;   // per peer in one window
    static constexpr uint32_t kLinesInAll = 30;    // for every peer together
    static constexpr uint32_t kWindowSeconds = 1;  // windows are fixed

    CMyLogThrottle(uint32_t linesPerPeer = kLinesPerPeer, uint32_t linesInAll = kLinesInAll)
        : linesPerPeer_(linesPerPeer), linesInAll_(linesInAll) {}

    // True when the line for that peer may be written now; false when it is
    // only counted toward the next summary.
    bool Admit(uint64_t peer, uint32_t now);

    // True when lines were held back in a window that is over by now: the
    // caller writes the summary (TakeSummary) before its next line, or from a
    // timer armed for WindowEnd() when no further line comes.
    bool SummaryDue(uint32_t now) const { return heldBack_ > 0 && now >= WindowEnd(); }
    bool HasHeldBack() const { return heldBack_ > 0; }
    // The number of lines held back since the last summary, set back to 0.
    uint32_t TakeSummary();
    // When the window of the lines held back is over (whole seconds).
    uint32_t WindowEnd() const { return heldBackSince_ + kWindowSeconds; }

private:
    struct SSlot {
        uint64_t peer = 0;
        uint32_t windowStart = 0;
        uint32_t lines = 0;
    };
    static constexpr uint32_t kSlots = 256;

    static uint32_t SlotOf(uint64_t peer);
    bool TakeFromAll(uint32_t now);

    uint32_t linesPerPeer_;
    uint32_t linesInAll_;
    std::array<SSlot, kSlots> slots_{};
    uint32_t allWindowStart_ = 0;
    uint32_t allLines_ = 0;
    uint32_t heldBack_ = 0;
    uint32_t heldBackSince_ = 0;
};
