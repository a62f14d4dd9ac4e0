// Slot lists by key text, in one open-addressed table. Each table position
// holds a key's hash beside a pointer to one block that carries the list and
// the key's bytes: a lookup in a large index reads the table once and the
// block once, where a node-based map also reads a bucket, a chain link and
// an out-of-line key, each somewhere else in memory.
//
// Lists never move: a pointer from find() stays valid until that key is
// erased or the table cleared, whatever else is added meanwhile.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/slot_list.hpp"

namespace kel {

class KeyedLists {
public:
    KeyedLists() = default;
    ~KeyedLists() { clear(); }
    KeyedLists(KeyedLists&& other) noexcept;
    KeyedLists& operator=(KeyedLists&& other) noexcept;
    KeyedLists(const KeyedLists&) = delete;
    KeyedLists& operator=(const KeyedLists&) = delete;

    // The list under `key`; null when there is none. Keys are compared in
    // time that depends only on their lengths (they may hold secrets).
    SlotList* find(std::string_view key) const;
    // The list under `key`, made empty with `order` when there was none.
    SlotList& find_or_add(std::string_view key, ListOrder order);
    // Drops the list under `key`; false when there was none.
    bool erase(std::string_view key);
    void clear();
    size_t size() const { return size_; }

private:
    struct Block;
    struct Position {
        uint64_t hash = 0;
        Block* block = nullptr;  // null: free
    };

    static uint64_t hash_of(std::string_view key);
    // The position holding `key`, or the free one where it would go.
    size_t probe(std::string_view key, uint64_t hash) const;
    void grow();

    std::vector<Position> table_;  // a power of two in size, or empty
    size_t size_ = 0;
};

}  // namespace kel
