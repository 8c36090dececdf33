#pragma once

#include <pthread.h>

// A mutex that spins a moment before it sleeps (glibc's adaptive kind, whose spin adapts to how
// long the lock is usually held). For a lock held for tens of nanoseconds by threads that meet
// on it constantly: the plain kind puts the second comer to sleep at once, and the holder then
// pays a system call to wake it, microseconds for a wait of nanoseconds.
class AdaptiveMutex
{
public:
    AdaptiveMutex()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&_mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~AdaptiveMutex() { pthread_mutex_destroy(&_mutex); }

    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock() { pthread_mutex_lock(&_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&_mutex) == 0; }
    void unlock() { pthread_mutex_unlock(&_mutex); }

private:
    pthread_mutex_t _mutex;
};
