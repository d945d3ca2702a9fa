#pragma once

// A reader/writer lock under which a waiting writer goes before the readers
// that arrive after it; readers already inside finish first. The standard
// shared mutex lets new readers in while a writer waits, so readers whose
// calls overlap (long exports, queries without pause) keep a writer out for
// as long as they overlap.
//
// The price of that order: a thread must never take the lock shared while it
// holds it shared already, since a writer that began to wait in between would
// wait for the first hold while the second waits for the writer.
//
// Meets the standard's SharedMutex requirements, so std::unique_lock and
// std::shared_lock hold it.

#include <pthread.h>

namespace kez {

class WriterPreferringMutex {
public:
    WriterPreferringMutex() noexcept {
        pthread_rwlockattr_t attributes;
        ::pthread_rwlockattr_init(&attributes);
        ::pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        ::pthread_rwlock_init(&lock_, &attributes);
        ::pthread_rwlockattr_destroy(&attributes);
    }
    WriterPreferringMutex(const WriterPreferringMutex&) = delete;
    WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;
    ~WriterPreferringMutex() { ::pthread_rwlock_destroy(&lock_); }

    void lock() noexcept { ::pthread_rwlock_wrlock(&lock_); }
    bool try_lock() noexcept { return ::pthread_rwlock_trywrlock(&lock_) == 0; }
    void unlock() noexcept { ::pthread_rwlock_unlock(&lock_); }

    void lock_shared() noexcept { ::pthread_rwlock_rdlock(&lock_); }
    bool try_lock_shared() noexcept { return ::pthread_rwlock_tryrdlock(&lock_) == 0; }
    void unlock_shared() noexcept { ::pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

}  // namespace kez
