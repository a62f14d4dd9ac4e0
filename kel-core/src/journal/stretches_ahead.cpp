/*
 * Keeps a file prepared ahead of its appends with one helper thread. After each write, appended
 * sets wanted_, at most once per capacity value. The helper then prepares the next stretch past
 * capacity_ with the mutex released, setting busy_ while it works. reserve_now waits until busy_
 * is clear and prepares on the caller's thread.
 */
#include "journal/stretches_ahead.hpp"

namespace kel {

StretchesAhead::StretchesAhead(uint64_t capacity, Prepare prepare)
    : prepare_(std::move(prepare)), capacity_(capacity), asked_at_(capacity) {
    helper_ = std::thread([this] { helper_loop(); });
}

void StretchesAhead::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (helper_.joinable()) helper_.join();
}

void StretchesAhead::helper_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return wanted_ || stopping_; });
        if (stopping_) return;
        wanted_ = false;
        const uint64_t from = capacity_.load(std::memory_order_relaxed);
        const uint64_t to = from + kStretch;
        busy_ = true;
        lock.unlock();
        // A failure is left for the appending thread to meet again and report.
        const bool prepared = !prepare_(from, to);
        lock.lock();
        busy_ = false;
        if (prepared) capacity_.store(to, std::memory_order_release);
        changed_.notify_all();
    }
}

void StretchesAhead::appended(uint64_t size) {
    const uint64_t capacity = capacity_.load(std::memory_order_relaxed);
    // With capacity 8 MiB, a size of 6 MiB returns here (6 + 2 ≤ 8), while 6.5 MiB asks, once for
    // this capacity.
    if (capacity == asked_at_ || size + kStretch / 2 <= capacity) return;
    asked_at_ = capacity;
    {
        std::lock_guard lock(mutex_);
        wanted_ = true;
    }
    changed_.notify_all();
}

std::optional<std::string> StretchesAhead::reserve_now(
    uint64_t needed, const std::function<std::optional<std::string>(uint64_t to)>& first) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
    const uint64_t capacity = capacity_.load(std::memory_order_relaxed);
    if (capacity >= needed) return std::nullopt;  // the helper got there first
    // Rounds up to whole stretches: capacity 4 MiB and needed 9 MiB give (5 + 3) / 4 * 4 = 8, so
    // to = 12 MiB.
    const uint64_t to = capacity + (needed - capacity + kStretch - 1) / kStretch * kStretch;
    if (first) {
        if (auto err = first(to)) return err;
    }
    // The mutex stays held, so the helper cannot start another stretch during this preparation.
    if (auto err = prepare_(capacity, to)) return err;
    capacity_.store(to, std::memory_order_release);
    return std::nullopt;
}

}  // namespace kel
