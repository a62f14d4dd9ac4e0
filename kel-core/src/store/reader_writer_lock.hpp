// A reader/writer lock over the C library's own, with the member names of
// std::shared_mutex. Not every C++ library builds std::shared_mutex on it:
// one made of a mutex and condition variables costs two more lock round
// trips for every shared lock, on every call of the module.
#pragma once

#include <cerrno>
#include <pthread.h>

#include "store/slot_map.hpp"  // InternalFault

namespace kel {

class ReaderWriterLock {
public:
    ReaderWriterLock() = default;
    ~ReaderWriterLock() { pthread_rwlock_destroy(&lock_); }
    ReaderWriterLock(const ReaderWriterLock&) = delete;
    ReaderWriterLock& operator=(const ReaderWriterLock&) = delete;

    void lock() { check(pthread_rwlock_wrlock(&lock_)); }
    bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
    void unlock() { pthread_rwlock_unlock(&lock_); }

    void lock_shared() {
        int status;
        // Too many readers at once: wait for one of them to leave.
        while ((status = pthread_rwlock_rdlock(&lock_)) == EAGAIN) {
        }
        check(status);
    }
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    static void check(int status) {
        if (status != 0) throw InternalFault("reader/writer lock failed");
    }

    pthread_rwlock_t lock_ = PTHREAD_RWLOCK_INITIALIZER;
};

}  // namespace kel
