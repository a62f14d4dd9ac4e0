#include "records/globals.hpp"

namespace kel {

Guarded<GraphArena>& global_arena() {
    // Deliberately leaked: it must outlive every caller, including at exit.
    static auto* arena = new Guarded<GraphArena>();
    return *arena;
}

}  // namespace kel
