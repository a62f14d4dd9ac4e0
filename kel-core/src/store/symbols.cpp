#include "store/symbols.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>  // std::shared_lock
#include <string>
#include <unordered_map>

#include "store/reader_writer_lock.hpp"

namespace kel {
namespace {

struct SymbolTable {
    ReaderWriterLock mutex;
    std::deque<std::string> texts;  // deque: element addresses never move
    std::unordered_map<std::string_view, Symbol> ids;
};

SymbolTable& table() {
    static SymbolTable* t = new SymbolTable();  // lives until process exit
    return *t;
}

Symbol intern_shared(std::string_view name) {
    SymbolTable& t = table();
    {
        std::shared_lock lock(t.mutex);
        if (auto it = t.ids.find(name); it != t.ids.end()) return it->second;
    }
    std::unique_lock lock(t.mutex);
    if (auto it = t.ids.find(name); it != t.ids.end()) return it->second;
    const auto id = static_cast<Symbol>(t.texts.size());
    t.texts.emplace_back(name);
    t.ids.emplace(std::string_view(t.texts.back()), id);
    return id;
}

}  // namespace

Symbol intern(std::string_view name) {
    // Records intern the same few dozen names over and over: a per-thread
    // cache of recent names, one entry per hash of the name, skips the
    // shared table and its lock.
    struct Cached {
        std::string_view text;  // the table's own copy, stable for the process
        Symbol id = 0;
    };
    constexpr size_t kCacheSize = 128;
    // On the heap: the module's thread-local block must stay small, as it
    // comes out of the static TLS space left over when the module is loaded.
    thread_local std::unique_ptr<Cached[]> t_recent;
    std::unique_ptr<Cached[]>& recent = t_recent;  // one look-up of this thread's copy
    if (!recent) recent = std::make_unique<Cached[]>(kCacheSize);
    uint32_t h = 2166136261u;  // FNV-1a: names are short
    for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    Cached& c = recent[(h ^ (h >> 16)) % kCacheSize];
    if (c.text.data() && c.text == name) return c.id;
    const Symbol id = intern_shared(name);
    c = {symbol_text(id), id};
    return id;
}

std::optional<Symbol> find_symbol(std::string_view name) {
    SymbolTable& t = table();
    std::shared_lock lock(t.mutex);
    if (auto it = t.ids.find(name); it != t.ids.end()) return it->second;
    return std::nullopt;
}

std::string_view symbol_text(Symbol s) {
    SymbolTable& t = table();
    std::shared_lock lock(t.mutex);
    return t.texts[s];
}

}  // namespace kel
