// The two functions that touch no state.
#include "surface/operations.hpp"

namespace kel {

Json memory_status() { return std::string("kel-ffi: Natively bound zero-copy interface established."); }

Flag is_node_synchronized() { return true; }

}  // namespace kel
