// Measures the largest single allocation a piece of code makes, to show that
// a decoder refuses a huge length prefix before allocating anything for it.
#pragma once

#include <cstddef>
#include <functional>

namespace kel::testing {

// Runs `code` and returns the largest size any form of operator new was asked
// for meanwhile (0 when nothing was allocated).
std::size_t largest_allocation_during(const std::function<void()>& code);

}  // namespace kel::testing
