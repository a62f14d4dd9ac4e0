// A list of slots in one of two walk orders, kept in sorted runs: by slot
// index, or newest marker first. Appending the usual new entry (the highest
// slot yet, or the newest marker yet) is cheap at any length.
#pragma once

#include <cstdint>
#include <functional>
#include <variant>

#include "store/sorted_runs.hpp"

namespace kel {

enum class ListOrder {
    Slot,         // ascending slot index
    NewestFirst,  // descending marker, equal markers ascending slot index
};

struct ListedSlot {
    int64_t marker;  // the node's marker when it was listed (newest-first lists only)
    uint32_t idx;
};

// Walk order of one list's entries: true when `a` comes before `b`.
struct ListedSlotOrder {
    ListOrder order = ListOrder::Slot;
    bool operator()(const ListedSlot& a, const ListedSlot& b) const {
        if (order == ListOrder::NewestFirst && a.marker != b.marker) return a.marker > b.marker;
        return a.idx < b.idx;
    }
};

// The nodes of one list in its walk order. Slot-ordered lists keep slot
// indices ascending; newest-first lists keep (marker, slot) oldest first and
// are walked from the back, so that the usual insert (the highest slot yet,
// or the newest marker yet) is an append.
class SlotList {
    struct OldestFirst {
        bool operator()(const ListedSlot& a, const ListedSlot& b) const {
            return a.marker != b.marker ? a.marker < b.marker : a.idx > b.idx;
        }
    };
    using BySlot = SortedRuns<uint32_t, std::less<uint32_t>>;
    using ByAge = SortedRuns<ListedSlot, OldestFirst>;

public:
    explicit SlotList(ListOrder order);

    ListOrder order() const { return std::holds_alternative<BySlot>(entries_) ? ListOrder::Slot : ListOrder::NewestFirst; }
    size_t size() const;
    bool empty() const { return size() == 0; }
    // The slot the walk visits first; the list must not be empty.
    uint32_t first() const;

    void insert(ListedSlot entry);
    // False when the entry is not listed.
    bool erase(ListedSlot entry);

    // Reads the list in walk order; the list must not change meanwhile.
    class Cursor {
    public:
        Cursor() = default;
        explicit Cursor(const SlotList& list);
        bool done() const { return run_ == runs_; }
        // The current entry; only while not done.
        const ListedSlot& entry() const { return entry_; }
        void advance();

    private:
        void read();

        const BySlot* by_slot_ = nullptr;  // runs walked forward, or
        const ByAge* by_age_ = nullptr;    // runs walked backward
        const BySlot::Run* slot_run_ = nullptr;  // the current run of either
        const ByAge::Run* age_run_ = nullptr;
        size_t runs_ = 0, run_ = 0, at_ = 0;  // run_ counts the runs passed
        ListedSlot entry_{};
    };

private:
    std::variant<BySlot, ByAge> entries_;
};

inline void SlotList::Cursor::read() {
    if (done()) return;
    entry_ = by_slot_ ? ListedSlot{0, (*slot_run_)[at_]} : (*age_run_)[at_ - 1];
}

inline void SlotList::Cursor::advance() {
    if (by_slot_) {
        if (++at_ == slot_run_->size()) {
            at_ = 0;
            if (++run_ < runs_) slot_run_ = &by_slot_->run(run_);
        }
    } else if (--at_ == 0 && ++run_ < runs_) {
        age_run_ = &by_age_->run(runs_ - 1 - run_);
        at_ = age_run_->size();
    }
    read();
}

}  // namespace kel
