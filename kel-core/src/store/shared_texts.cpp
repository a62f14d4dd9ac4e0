#include "store/shared_texts.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>  // std::shared_lock
#include <stdexcept>
#include <unordered_map>

#include "store/reader_writer_lock.hpp"

namespace kel {
namespace {

// Lookups hold the mutex shared; a text is only created or freed with it held
// exclusively. A count therefore only drops from one to zero under the
// exclusive lock, and a lookup never finds a text that is being freed.
struct Table {
    ReaderWriterLock mutex;
    std::unordered_map<std::string_view, SharedText*> texts;  // keys view the stored bytes
};

Table& table() {
    static Table* t = new Table();  // lives until process exit: nodes may outlive static destructors
    return *t;
}

SharedText* make_text(std::string_view text) {
    if (text.size() > UINT32_MAX) throw std::length_error("text too long");
    void* block = std::malloc(sizeof(SharedText) + text.size());
    if (!block) throw std::bad_alloc();
    auto* s = new (block) SharedText{{1}, static_cast<uint32_t>(text.size())};
    std::memcpy(static_cast<char*>(block) + sizeof(SharedText), text.data(), text.size());
    return s;
}

}  // namespace

SharedText* acquire_shared_text(std::string_view text) {
    Table& t = table();
    {
        std::shared_lock lock(t.mutex);
        if (auto it = t.texts.find(text); it != t.texts.end()) {
            retain_shared_text(it->second);
            return it->second;
        }
    }
    std::unique_lock lock(t.mutex);
    if (auto it = t.texts.find(text); it != t.texts.end()) {
        retain_shared_text(it->second);
        return it->second;
    }
    SharedText* s = make_text(text);
    try {
        t.texts.emplace(s->text(), s);
    } catch (...) {
        std::free(s);
        throw;
    }
    return s;
}

void release_shared_text(SharedText* s) {
    // Dropping a holder other than the last needs no lock.
    uint32_t n = s->holders.load(std::memory_order_relaxed);
    while (n > 1)
        if (s->holders.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
    // Possibly the last holder: decide under the exclusive lock, since a
    // lookup may have taken a new hold in the meantime.
    Table& t = table();
    std::unique_lock lock(t.mutex);
    if (s->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    t.texts.erase(s->text());
    std::free(s);
}

size_t shared_text_count() {
    Table& t = table();
    std::shared_lock lock(t.mutex);
    return t.texts.size();
}

}  // namespace kel
