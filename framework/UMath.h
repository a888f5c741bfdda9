#pragma once

#include <cstdint>

namespace UMath {

// A 32-bit linear congruential generator, seeded from the millisecond tick
// count when its state is 0: state = state * 1103515245 + 12345; the result is
// min + (max + 1 - min) * (int32(state) + 2147483647) / 2^32, in double
// precision, rounded toward zero (and never below min: for the full 32-bit
// range the formula alone could give min - 1). Not for values others must not
// guess.
int32_t Random(int32_t min, int32_t max);
// For tests: sets the generator's state.
void SetRandomState(uint32_t state);

}  // namespace UMath
