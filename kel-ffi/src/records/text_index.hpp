// The process-wide full-text index, created empty on first use and never
// destroyed. It is only taken while the arena lock is held (arena first).
#pragma once

#include "store/guarded.hpp"
#include "text/bm25.hpp"

namespace kel {

Guarded<BM25Index>& global_bm25();

}  // namespace kel
