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

}  // namespace

Symbol intern(std::string_view name) {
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
