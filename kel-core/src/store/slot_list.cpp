#include "store/slot_list.hpp"

namespace kel {

SlotList::SlotList(ListOrder order) {
    if (order == ListOrder::NewestFirst) entries_.emplace<ByAge>();
}

size_t SlotList::size() const {
    return std::visit([](const auto& entries) { return entries.size(); }, entries_);
}

uint32_t SlotList::first() const {
    // Read from the list object where it can be, without loading a run: a
    // newest-first walk starts at the largest entry, and a one-entry list
    // (a token's account, say) holds only that.
    if (const auto* by_slot = std::get_if<BySlot>(&entries_)) {
        return by_slot->size() == 1 ? by_slot->back() : by_slot->run(0).front();
    }
    return std::get<ByAge>(entries_).back().idx;
}

void SlotList::insert(ListedSlot entry) {
    if (auto* by_slot = std::get_if<BySlot>(&entries_)) {
        by_slot->insert(entry.idx);
    } else {
        std::get<ByAge>(entries_).insert(entry);
    }
}

bool SlotList::erase(ListedSlot entry) {
    if (auto* by_slot = std::get_if<BySlot>(&entries_)) return by_slot->erase(entry.idx);
    return std::get<ByAge>(entries_).erase(entry);
}

SlotList::Cursor::Cursor(const SlotList& list) {
    if (const auto* by_slot = std::get_if<BySlot>(&list.entries_)) {
        by_slot_ = by_slot;
        runs_ = by_slot->run_count();
        if (runs_ > 0) slot_run_ = &by_slot->run(0);
    } else {
        by_age_ = &std::get<ByAge>(list.entries_);
        runs_ = by_age_->run_count();
        if (runs_ > 0) {
            age_run_ = &by_age_->run(runs_ - 1);
            at_ = age_run_->size();
        }
    }
    read();
}

}  // namespace kel
