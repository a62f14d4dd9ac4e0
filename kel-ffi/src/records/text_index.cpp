#include "records/text_index.hpp"

namespace kel {

Guarded<BM25Index>& global_bm25() {
    // Deliberately leaked: it must outlive every caller, including at exit.
    static auto* index = new Guarded<BM25Index>();
    return *index;
}

}  // namespace kel
