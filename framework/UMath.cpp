#include "framework/UMath.h"

#include <algorithm>

#include "framework/UDateTime.h"

namespace {

uint32_t gRandomState = 0;  // 0: not seeded yet

}  // namespace

namespace UMath {

int32_t Random(int32_t min, int32_t max) {
    if (gRandomState == 0) gRandomState = uint32_t(UDateTime::GetMilliseconds());
    gRandomState = gRandomState * 1103515245u + 12345u;
    // (int32(state) + 2147483647) runs from -1 to 2^32 - 2, so the scaled value
    // lies in [-1, max + 1 - min). Truncation makes the lower end 0, except for
    // the full 32-bit range, where -1 is reached exactly and would give min - 1:
    // that one value is taken as 0 too, so the result always stays in min..max.
    double range = double(max) + 1.0 - double(min);
    double scaled = range * (double(int32_t(gRandomState)) + 2147483647.0) / 4294967296.0;
    return int32_t(int64_t(min) + std::max<int64_t>(int64_t(scaled), 0));
}

void SetRandomState(uint32_t state) {
    gRandomState = state;
}

}  // namespace UMath
