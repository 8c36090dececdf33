#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

// Requests awaiting an answer from the relay, each with a deadline; an expired one runs its
// callback. Ids start at 1, skip 0 and ids still tracked, and wrap at 2^32.
class TransactionManager
{
public:
    using Callback = void (*)(uint32_t id, void* user);

    // The first id issued follows lastId.
    explicit TransactionManager(uint32_t lastId = 0) : _lastId(lastId) {}
    virtual ~TransactionManager() = default;
    TransactionManager(const TransactionManager&) = delete;
    TransactionManager& operator=(const TransactionManager&) = delete;

    uint32_t beginTracking(Callback callback, void* user, uint32_t timeoutMs);
    // An unknown id changes nothing.
    void cancelTracking(uint32_t id);
    void cancelAllTracking();
    // Runs the callbacks of every request whose deadline has come, in ascending id order, and
    // forgets them. The callbacks run without the lock held.
    void performHousekeeping();
    void performHousekeeping(int64_t nowMs);

    size_t getTrackedCount();

private:
    struct Record
    {
        Callback callback = nullptr;
        void* user = nullptr;
        int64_t expiryMs = 0;
    };

    std::mutex _lock;
    uint32_t _lastId;
    std::map<uint32_t, Record> _tracked;
};
