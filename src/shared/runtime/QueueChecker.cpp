/*
 * In builds without NDEBUG, compares the calling thread's executor with the one bound by the first
 * successful check, and hands a mismatch to TaskExecutor::failQueueCheck with the bound queue's
 * name.
 */
#include "shared/runtime/QueueChecker.h"

#include "shared/runtime/TaskExecutor.h"

#ifndef NDEBUG

bool QueueChecker::calledOnValidQueue() const
{
    const TaskExecutor* current = TaskExecutor::current();
    if (current == nullptr)
    {
        return false;
    }
    const TaskExecutor* bound = _bound.load(std::memory_order_relaxed);
    if (bound != nullptr)
    {
        return bound == current;
    }
    std::lock_guard<std::mutex> guard(_bindLock);
    // Another thread may have bound the checker between the first read and the lock, so read again
    // before binding.
    bound = _bound.load(std::memory_order_relaxed);
    if (bound == nullptr)
    {
        _bound.store(current, std::memory_order_relaxed);
        // Kept as a string so that check() can name the queue without touching the executor.
        _boundName = current->getName();
        return true;
    }
    return bound == current;
}

void QueueChecker::detach()
{
    std::lock_guard<std::mutex> guard(_bindLock);
    _bound.store(nullptr, std::memory_order_relaxed);
    _boundName.clear();
}

void QueueChecker::check(const char* file, int line) const
{
    if (calledOnValidQueue())
    {
        return;
    }
    std::string expected;
    {
        std::lock_guard<std::mutex> guard(_bindLock);
        expected = _bound.load(std::memory_order_relaxed) != nullptr ? _boundName : "(unbound)";
    }
    TaskExecutor::failQueueCheck(file, line, expected.c_str());
}

#endif
