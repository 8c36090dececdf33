#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

// A double-ended queue of values in one circular buffer that doubles when full and keeps its
// size, so traffic through it allocates nothing once it has seen its usual depth. Only a buffer
// grown past kKeptCapacity by an exceptional burst is freed once the queue drains.
template <typename T>
class RingQueue
{
public:
    static constexpr size_t kKeptCapacity = 16384;

    RingQueue() = default;
    RingQueue(const RingQueue&) = delete;
    RingQueue& operator=(const RingQueue&) = delete;

    bool empty() const { return _count == 0; }
    size_t size() const { return _count; }

    void pushBack(T&& value)
    {
        growWhenFull();
        _slots[slot(_count)] = std::move(value);
        ++_count;
    }

    void pushFront(T&& value)
    {
        growWhenFull();
        _head = _head == 0 ? _capacity - 1 : _head - 1;
        _slots[_head] = std::move(value);
        ++_count;
    }

    // Moves the front value into `into`, in one move. Must not be called when empty.
    void popFrontInto(T& into)
    {
        into = std::move(_slots[_head]);
        _head = slot(1);
        --_count;
        if (_count == 0)
        {
            releaseBurst();
        }
    }

    template <typename Visit>
    void forEach(Visit visit) const
    {
        for (size_t i = 0; i < _count; ++i)
        {
            visit(_slots[slot(i)]);
        }
    }

    // Moves the values that `match` selects to the back of `removed`, keeping the order of both.
    template <typename Match>
    void removeIf(Match match, std::vector<T>& removed)
    {
        size_t kept = 0;
        for (size_t i = 0; i < _count; ++i)
        {
            T& value = _slots[slot(i)];
            if (match(value))
            {
                removed.push_back(std::move(value));
            }
            else
            {
                if (kept != i)
                {
                    _slots[slot(kept)] = std::move(value);
                }
                ++kept;
            }
        }
        for (size_t i = kept; i < _count; ++i)
        {
            _slots[slot(i)] = T();
        }
        _count = kept;
        if (_count == 0)
        {
            releaseBurst();
        }
    }

    void takeAll(std::vector<T>& into)
    {
        removeIf([](const T&) { return true; }, into);
    }

private:
    size_t slot(size_t index) const
    {
        const size_t at = _head + index;
        return at < _capacity ? at : at - _capacity;
    }

    void growWhenFull()
    {
        if (_count < _capacity)
        {
            return;
        }
        const size_t capacity = _capacity == 0 ? 16 : _capacity * 2;
        auto slots = std::make_unique<T[]>(capacity);
        for (size_t i = 0; i < _count; ++i)
        {
            slots[i] = std::move(_slots[slot(i)]);
        }
        _slots = std::move(slots);
        _capacity = capacity;
        _head = 0;
    }

    void releaseBurst()
    {
        _head = 0;
        if (_capacity > kKeptCapacity)
        {
            _slots.reset();
            _capacity = 0;
        }
    }

    std::unique_ptr<T[]> _slots;
    size_t _capacity = 0;
    size_t _head = 0;
    size_t _count = 0;
};
