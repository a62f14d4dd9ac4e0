// The real-time clock in the units the records store.
#pragma once

#include <cstdint>

namespace kel {

// Whole seconds since the Unix epoch x 1000 + nanoseconds of the second / 1e6.
int64_t now_millis();
// Whole seconds x 1e9 + nanoseconds; an internal fault before the epoch.
uint64_t now_nanos();

}  // namespace kel
