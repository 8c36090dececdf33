#pragma once

#include <atomic>
#include <mutex>
#include <string>

class TaskExecutor;

// The queue check for objects that hold no executor of their own (the passive helpers of a
// queue's owner): the first check made on a queue binds the checker to that queue, and later
// checks pass only there. A thread that runs no queue never passes, bound or not: state a queue
// owns has no business there. Checks are compiled out with NDEBUG (see the macro below).
class QueueChecker
{
public:
    QueueChecker() = default;
    QueueChecker(const QueueChecker&) = delete;
    QueueChecker& operator=(const QueueChecker&) = delete;

#ifdef NDEBUG
    bool calledOnValidQueue() const { return true; }
    void detach() {}
    void check(const char*, int) const {}
#else
    // True on the bound queue, or on any queue while unbound, which binds the checker to it.
    bool calledOnValidQueue() const;
    // Forgets the bound queue: for an object handed to another queue before it is used there.
    void detach();
    // Ends the process with a message naming the place, the bound queue and the caller's queue
    // unless calledOnValidQueue().
    void check(const char* file, int line) const;

private:
    // Read without ordering: a queue only ever compares it with itself, and a hand-over between
    // queues is ordered by the submission that carries the object.
    mutable std::atomic<const TaskExecutor*> _bound{nullptr};
    mutable std::mutex _bindLock; // binding, detaching and the failure message
    mutable std::string _boundName;
#endif
};

// Asserts in debug builds that the caller runs on the queue the checker is bound to (binding it
// on first use). Compiled out with NDEBUG; TAVRIC_DCHECK_ON_QUEUE is the form for a known executor.
#ifdef NDEBUG
#define TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(checker) ((void)0)
#else
#define TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(checker) (checker).check(__FILE__, __LINE__)
#endif
