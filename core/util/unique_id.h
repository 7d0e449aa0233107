#pragma once

#include <cstdint>

namespace ombrel {

// The current time in whole seconds since 1970, but always greater than the value of the
// previous call in this process: ids made from it (tracking ids, local message ids) stay
// decimal seconds yet never collide when several are made in one second. A burst runs ahead
// of the clock (now, now + 1, now + 2, ...) and the clock catches up afterwards.
// Safe to call from any thread.
int64_t UniqueTimestamp();
// Later calls of UniqueTimestamp answer more than value: ids an earlier run left (its unsent
// copies) are not made again.
void KeepUniqueTimestampAbove(int64_t value);

}  // namespace ombrel
