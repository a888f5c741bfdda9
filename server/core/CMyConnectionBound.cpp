/*
 * Turns a limit of open files into a number of connections; the process's own soft limit goes
 * through the same arithmetic.
 */
#include "server/core/CMyConnectionBound.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace CMyConnectionBound {

uint32_t ForLimit(uint64_t openFiles) {
    uint64_t reserve = kFixedReserve + openFiles / 4;
    // For 1024 files the reserve is 64 + 256 = 320, which leaves 704 connections.
    uint64_t bound =
        openFiles > reserve ? openFiles - reserve : std::max<uint64_t>(1, openFiles / 4);
    return uint32_t(std::min<uint64_t>(bound, std::numeric_limits<uint32_t>::max()));
}

uint32_t ForThisProcess() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return ForLimit(std::numeric_limits<uint32_t>::max());
    return ForLimit(limit.rlim_cur);
}

}  // namespace CMyConnectionBound
