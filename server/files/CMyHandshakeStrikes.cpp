/*
 * Keeps one strike count per address in a hash map; a new address entering a full table first
 * pushes out old entries.
 */
#include "server/files/CMyHandshakeStrikes.h"

#include <algorithm>

namespace {

// Unsigned subtraction stays right when the seconds wrap; an age of exactly 60 is still inside the
// window.
bool IsOver(uint32_t windowStart, uint32_t now) {
    return now - windowStart > CMyHandshakeStrikes::kWindowSeconds;
}

}  // namespace

bool CMyHandshakeStrikes::Strike(uint32_t address, uint32_t now) {
    auto it = strikes_.find(address);
    if (it == strikes_.end()) {
        if (strikes_.size() >= kMaxAddresses) MakeRoom(now);
        it = strikes_.emplace(address, SStrikes{now, 0}).first;
    } else if (IsOver(it->second.windowStart, now)) {
        it->second = SStrikes{now, 0};
    }
    // Within one window the tenth strike returns false and the eleventh true.
    if (++it->second.count <= kStrikesAllowed) return false;
    strikes_.erase(it);
    return true;
}

void CMyHandshakeStrikes::MakeRoom(uint32_t now) {
    std::erase_if(strikes_,
                  [now](const auto& entry) { return IsOver(entry.second.windowStart, now); });
    if (strikes_.size() < kMaxAddresses) return;
    auto fewest = std::min_element(
        strikes_.begin(), strikes_.end(),
        [](const auto& a, const auto& b) { return a.second.count < b.second.count; });
    strikes_.erase(fewest);
}
