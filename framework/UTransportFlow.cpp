#include "framework/UTransportFlow.h"

#include <algorithm>

void CTransportFlow::Grew(SFlowEntry& entry, uint64_t unsent) {
    if (unsent == 0) return;
    // Output that starts to wait is measured from now; output behind bytes
    // already waiting keeps their time, since the kernel has taken nothing.
    if (!entry.listed && !entry.stalled) {
        entry.lastProgressMs = clock_();
        Append(entry);
    }
    Recount(entry, unsent);
    CheckMarks();
}

void CTransportFlow::Drained(SFlowEntry& entry, uint64_t unsent) {
    if (entry.listed) Unlink(entry);
    entry.stalled = false;
    if (unsent > 0) {
        entry.lastProgressMs = clock_();
        Append(entry);
    }
    Recount(entry, unsent);
    CheckMarks();
}

void CTransportFlow::Dropped(SFlowEntry& entry) {
    if (entry.listed) Unlink(entry);
    entry.stalled = false;
    Recount(entry, 0);
    CheckMarks();
}

void CTransportFlow::Age() {
    uint64_t now = clock_();
    while (head_ && now - head_->lastProgressMs >= kStalledMs) {
        SFlowEntry& entry = *head_;
        Unlink(entry);
        entry.stalled = true;
        Recount(entry, 0);
    }
    // The list is in order of progress, so the quiet ones are its front.
    while (firstAwake_ && now - firstAwake_->lastProgressMs >= kQuietMs) {
        SFlowEntry& entry = *firstAwake_;
        firstAwake_ = entry.next;
        entry.quiet = true;
        Recount(entry, entry.counted);
    }
    CheckLowMark();
}

bool CTransportFlow::TakeEased() {
    bool eased = eased_;
    eased_ = false;
    return eased;
}

uint64_t CTransportFlow::MsUntilNextAge() const {
    if (!head_) return 0;
    uint64_t now = clock_();
    uint64_t at = head_->lastProgressMs + kStalledMs;
    if (firstAwake_) at = std::min(at, firstAwake_->lastProgressMs + kQuietMs);
    return at > now ? at - now : 1;
}

void CTransportFlow::Append(SFlowEntry& entry) {
    entry.prev = tail_;
    entry.next = nullptr;
    if (tail_)
        tail_->next = &entry;
    else
        head_ = &entry;
    tail_ = &entry;
    if (!firstAwake_) firstAwake_ = &entry;
    entry.listed = true;
    entry.quiet = false;
}

void CTransportFlow::Unlink(SFlowEntry& entry) {
    if (firstAwake_ == &entry) firstAwake_ = entry.next;
    if (entry.prev)
        entry.prev->next = entry.next;
    else
        head_ = entry.next;
    if (entry.next)
        entry.next->prev = entry.prev;
    else
        tail_ = entry.prev;
    entry.prev = entry.next = nullptr;
    entry.listed = false;
    entry.quiet = false;
}

// A listed connection counts with everything it has queued, a quiet one with
// at most kQuietCountBytes of it.
void CTransportFlow::Recount(SFlowEntry& entry, uint64_t unsent) {
    uint64_t counted = !entry.listed ? 0
                       : entry.quiet ? std::min(unsent, kQuietCountBytes)
                                     : unsent;
    total_ = total_ - entry.counted + counted;
    entry.counted = counted;
}

// Before the account turns overloaded, connections that stopped reading are
// set aside: their output alone must not stop everybody.
void CTransportFlow::CheckMarks() {
    if (!overloaded_ && total_ > kHighWaterBytes) {
        Age();
        if (total_ > kHighWaterBytes) {
            overloaded_ = true;
            overloadBeganMs_ = clock_();
        }
    } else {
        CheckLowMark();
    }
}

uint64_t CTransportFlow::OverloadedMs() const {
    return endedOverloadsMs_ + (overloaded_ ? clock_() - overloadBeganMs_ : 0);
}

// An overload ends below the low mark, and says so once.
void CTransportFlow::CheckLowMark() {
    if (overloaded_ && total_ < kLowWaterBytes) {
        overloaded_ = false;
        endedOverloadsMs_ += clock_() - overloadBeganMs_;
        eased_ = true;
    }
}
