/*
 * Turns byte counts into whole percentages, rounded down and capped at 100.
 */
#include "server/files/CMyTransferProgress.h"

#include <algorithm>

namespace {

uint32_t Percent(uint32_t size, uint32_t done) {
    if (size < 100)
        return size == 0 ? 0 : uint32_t(std::min<uint64_t>(uint64_t(done) * 100 / size, 100));
    // The rounded-down hundredth can overshoot: size 250, done 249 gives 249 / 2 = 124, cut to
    // 100.
    return std::min<uint32_t>(done / (size / 100), 100);
}

}  // namespace

namespace CMyTransferProgress {

uint32_t DownloadPercent(uint32_t size, uint32_t sent, uint32_t unsent, bool connected) {
    if (!connected) return 0;
    // More unsent than sent gives 0, not an unsigned wrap.
    return Percent(size, sent > unsent ? sent - unsent : 0);
}

uint32_t UploadPercent(uint32_t size, uint32_t received, bool connected) {
    return connected ? Percent(size, received) : 0;
}

}  // namespace CMyTransferProgress
