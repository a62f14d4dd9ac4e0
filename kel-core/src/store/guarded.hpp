// A value behind a reader/writer lock that an internal fault poisons: a write
// guard released while an exception unwinds marks the lock, and every later
// acquisition fails with the poison fault for the rest of the process.
//
// A value may refuse writes (write_refusal()): taking its write lock then
// throws WriteRefused, before anything is changed, and poisons nothing.
//
// A lock that is not free at once is waited for between the two lock-wait
// hooks, which the embedding program may set (the module hands its caller's
// interpreter lock away for the wait, so other threads keep running).
#pragma once

#include <atomic>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "store/reader_writer_lock.hpp"
#include "store/slot_map.hpp"  // InternalFault

namespace kel {

inline constexpr const char* kPoisonedLockText =
    "called `Result::unwrap()` on an `Err` value: lock poisoned by an earlier internal fault";

// A write refused by the value itself, with its reason.
class WriteRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LockWaitHooks {
    void (*before_wait)() = nullptr;
    void (*after_wait)() = nullptr;
};
inline LockWaitHooks lock_wait_hooks;

namespace detail {
// Takes a lock through `try_take`, or waits for it with `take` between the hooks.
template <class TryTake, class Take>
void take_lock(TryTake&& try_take, Take&& take) {
    if (try_take()) return;
    struct Wait {
        LockWaitHooks hooks = lock_wait_hooks;
        Wait() {
            if (hooks.before_wait) hooks.before_wait();
        }
        ~Wait() {
            if (hooks.after_wait) hooks.after_wait();
        }
    } wait;
    take();
}
}  // namespace detail

template <class T>
class Guarded {
public:
    class ReadGuard {
    public:
        explicit ReadGuard(Guarded& g) : g_(g) {
            detail::take_lock([&] { return g_.mutex_.try_lock_shared(); }, [&] { g_.mutex_.lock_shared(); });
            if (g_.poisoned_.load()) {
                g_.mutex_.unlock_shared();
                throw InternalFault(kPoisonedLockText);
            }
        }
        ~ReadGuard() { g_.mutex_.unlock_shared(); }
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;
        const T& operator*() const { return g_.value_; }
        const T* operator->() const { return &g_.value_; }

    private:
        Guarded& g_;
    };

    class WriteGuard {
    public:
        // `checked`: a refusal by the value is honoured.
        explicit WriteGuard(Guarded& g, bool checked = true)
            : g_(g), exceptions_at_entry_(std::uncaught_exceptions()) {
            detail::take_lock([&] { return g_.mutex_.try_lock(); }, [&] { g_.mutex_.lock(); });
            if (g_.poisoned_.load()) {
                g_.mutex_.unlock();
                throw InternalFault(kPoisonedLockText);
            }
            if constexpr (requires(T& v) { v.write_refusal(); }) {
                if (checked) check_refusal();
            }
        }
        ~WriteGuard() {
            if (std::uncaught_exceptions() > exceptions_at_entry_) {
                g_.poisoned_.store(true);
            } else if constexpr (requires(T& v) { v.write_ends(); }) {
                // A value that keeps a log of its changes closes this write's
                // entry while it is still the only writer.
                g_.value_.write_ends();
            }
            g_.mutex_.unlock();
        }
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        T& operator*() const { return g_.value_; }
        T* operator->() const { return &g_.value_; }

    private:
        void check_refusal() {
            std::optional<std::string> why;
            try {
                why = g_.value_.write_refusal();
            } catch (...) {
                g_.mutex_.unlock();
                throw;
            }
            if (why) {
                g_.mutex_.unlock();
                throw WriteRefused(*why);
            }
        }

        Guarded& g_;
        int exceptions_at_entry_;
    };

    ReadGuard read() { return ReadGuard(*this); }
    WriteGuard write() { return WriteGuard(*this); }
    // The write lock whatever the value says, for what puts it back in order.
    WriteGuard write_regardless() { return WriteGuard(*this, false); }
    bool poisoned() const { return poisoned_.load(); }

private:
    ReaderWriterLock mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace kel
