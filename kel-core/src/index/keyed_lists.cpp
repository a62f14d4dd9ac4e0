#include "index/keyed_lists.hpp"

#include <cstring>
#include <functional>
#include <new>
#include <utility>

#include "index/constant_time_equal.hpp"
#include "store/linear_probing.hpp"

namespace kel {

// The list, then the key's bytes right behind it.
struct KeyedLists::Block {
    SlotList list;
    uint32_t key_size;

    std::string_view key() const { return {reinterpret_cast<const char*>(this + 1), key_size}; }

    static Block* make(std::string_view key, ListOrder order) {
        void* memory = ::operator new(sizeof(Block) + key.size());
        Block* block = new (memory) Block{SlotList(order), static_cast<uint32_t>(key.size())};
        std::memcpy(static_cast<void*>(block + 1), key.data(), key.size());
        return block;
    }
    static void destroy(Block* block) {
        block->~Block();
        ::operator delete(block);
    }
};

namespace {
// At most three quarters of the positions are taken, which keeps probe runs
// short; the smallest table has eight.
constexpr size_t kMinPositions = 8;
bool too_full(size_t taken, size_t positions) { return 4 * taken > 3 * positions; }
}  // namespace

// A vector's move construction leaves its source empty.
KeyedLists::KeyedLists(KeyedLists&& other) noexcept
    : table_(std::move(other.table_)), size_(std::exchange(other.size_, 0)) {}

KeyedLists& KeyedLists::operator=(KeyedLists&& other) noexcept {
    if (this != &other) {
        clear();
        table_ = std::move(other.table_);
        other.table_.clear();  // move assignment does not promise an empty source
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

uint64_t KeyedLists::hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

size_t KeyedLists::probe(std::string_view key, uint64_t hash) const {
    const size_t mask = table_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Position& at = table_[i];
        if (!at.block || (at.hash == hash && constant_time_equal(at.block->key(), key))) return i;
    }
}

SlotList* KeyedLists::find(std::string_view key) const {
    if (size_ == 0) return nullptr;
    const Position& at = table_[probe(key, hash_of(key))];
    return at.block ? &at.block->list : nullptr;
}

SlotList& KeyedLists::find_or_add(std::string_view key, ListOrder order) {
    if (table_.empty()) table_.resize(kMinPositions);
    const uint64_t hash = hash_of(key);
    size_t i = probe(key, hash);
    if (table_[i].block) return table_[i].block->list;
    if (too_full(size_ + 1, table_.size())) {
        grow();
        i = probe(key, hash);
    }
    table_[i] = Position{hash, Block::make(key, order)};
    ++size_;
    return table_[i].block->list;
}

bool KeyedLists::erase(std::string_view key) {
    if (size_ == 0) return false;
    size_t hole = probe(key, hash_of(key));
    if (!table_[hole].block) return false;
    Block::destroy(table_[hole].block);
    --size_;
    const size_t mask = table_.size() - 1;
    for (size_t j = (hole + 1) & mask; table_[j].block; j = (j + 1) & mask) {
        if (fills_hole(j, table_[j].hash, hole, mask)) {
            table_[hole] = table_[j];
            hole = j;
        }
    }
    table_[hole] = Position{};
    return true;
}

void KeyedLists::clear() {
    for (Position& at : table_) {
        if (at.block) Block::destroy(at.block);
    }
    std::vector<Position>().swap(table_);
    size_ = 0;
}

void KeyedLists::grow() {
    std::vector<Position> old(table_.size() * 2);
    old.swap(table_);
    const size_t mask = table_.size() - 1;
    for (const Position& at : old) {
        if (!at.block) continue;
        size_t i = at.hash & mask;
        while (table_[i].block) i = (i + 1) & mask;
        table_[i] = at;
    }
}

}  // namespace kel
