#include "symbols.hpp"

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace kel {
namespace {

struct SymbolTable {
    std::shared_mutex mutex;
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
    // Records intern the same few names over and over: a small per-thread
    // cache of recent names skips the shared table and its lock.
    struct Cached {
        std::string_view text;  // the table's own copy, stable for the process
        Symbol id = 0;
    };
    thread_local Cached recent[16];
    thread_local unsigned next_slot = 0;
    for (const Cached& c : recent)
        if (c.text.data() && c.text == name) return c.id;
    const Symbol id = intern_shared(name);
    recent[next_slot++ % 16] = {symbol_text(id), id};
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
