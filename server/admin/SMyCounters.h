// The statistics counters the statistics window shows.
#pragma once

#include <cstdint>

struct SMyCounters {
    uint32_t currentConnections = 0;  // clients in the client list
    uint32_t connectionPeak = 0;      // highest current value seen at a refresh; never drops
    uint32_t connectionCounter = 0;   // every accepted connection since start
    uint32_t downloadCounter = 0;     // every accepted download request since start
    uint32_t uploadCounter = 0;       // every accepted upload request since start
};
