#include "journal/index_changes_aside.hpp"

#include <system_error>
#include <utility>

namespace kel {

IndexChangesAside::IndexChangesAside(BM25Index& index) : index_(index) {
    batch_.reserve(kBatch);
    try {
        worker_ = std::jthread([this] { apply_all(); });
    } catch (const std::system_error&) {
        // Applied on the replaying thread instead.
    }
}

IndexChangesAside::~IndexChangesAside() { stop(); }

void IndexChangesAside::apply(const Change& c) {
    switch (c.kind) {
        case Kind::AddByKey: index_.add_document(c.key, c.text); break;
        case Kind::AddById: index_.add_document(c.id, c.text); break;
        case Kind::Remove: index_.remove_document(c.id); break;
    }
}

void IndexChangesAside::push(const Change& change) {
    if (!worker_.joinable()) {
        apply(change);
        return;
    }
    batch_.push_back(change);
    if (batch_.size() == kBatch) hand_over();
}

void IndexChangesAside::hand_over() {
    if (batch_.empty()) return;
    std::vector<Change> next;
    next.reserve(kBatch);
    std::swap(next, batch_);
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(next));
    }
    handed_.notify_one();
}

void IndexChangesAside::apply_all() {
    std::unique_lock lock(mutex_);
    for (;;) {
        handed_.wait(lock, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty() || dropping_) return;
        std::vector<Change> batch = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            for (const Change& c : batch) apply(c);
        } catch (...) {
            lock.lock();
            fault_ = std::current_exception();
            dropping_ = true;  // nothing after a change that did not apply
            return;
        }
        lock.lock();
    }
}

void IndexChangesAside::finish() {
    if (!worker_.joinable()) return;
    hand_over();
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    handed_.notify_one();
    worker_.join();
    if (fault_) std::rethrow_exception(std::exchange(fault_, nullptr));
}

void IndexChangesAside::stop() {
    if (!worker_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        dropping_ = true;
    }
    handed_.notify_one();
    worker_.join();
}

}  // namespace kel
