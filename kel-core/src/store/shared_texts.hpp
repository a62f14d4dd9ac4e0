// Process-wide table of shared, counted texts. Many nodes hold the same few
// texts (workspace ids); each distinct text is stored once and freed when its
// last holder lets go. Safe to use from several threads at once: loads decode
// nodes off the arena's lock, on more than one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace kel {

// One stored text and the number of handles that hold it.
struct SharedText {
    std::atomic<uint32_t> holders;
    uint32_t size;
    // The `size` bytes follow this header in the same block.
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
    std::string_view text() const { return {bytes(), size}; }
};

// The stored copy of `text` with one more holder, created on first use.
SharedText* acquire_shared_text(std::string_view text);
// `n` more holds on a text the caller already holds.
inline void retain_shared_text(SharedText* s, uint32_t n = 1) { s->holders.fetch_add(n, std::memory_order_relaxed); }
// Drops `n` holds of a caller that keeps at least one more, so that none of
// them can be the last.
inline void drop_extra_holds(SharedText* s, uint32_t n) { s->holders.fetch_sub(n, std::memory_order_relaxed); }
// One holder fewer; the last one frees the text.
void release_shared_text(SharedText* s);
// Distinct texts currently stored.
size_t shared_text_count();

}  // namespace kel
