// Whether this processor, with the operating system's help, runs AVX2 code.
#pragma once

namespace kel {

bool cpu_has_avx2();

}  // namespace kel
