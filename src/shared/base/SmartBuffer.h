#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

// Growable typed array. Users read and write data, capacity and length directly; capacity
// and length count elements, not bytes. Growth leaves headroom (2.5 times the needed length)
// so that steady traffic stops allocating once the largest packet has been seen.
template <typename T>
class SmartBuffer
{
    static_assert(std::is_trivially_copyable_v<T>, "SmartBuffer copies elements as bytes");

public:
    T* data = nullptr;
    size_t capacity = 0;
    size_t length = 0;

    SmartBuffer() = default;

    virtual ~SmartBuffer() { delete[] data; }

    // Move-only: two buffers must never own one array.
    SmartBuffer(const SmartBuffer&) = delete;
    SmartBuffer& operator=(const SmartBuffer&) = delete;

    SmartBuffer(SmartBuffer&& other) noexcept
        : data(std::exchange(other.data, nullptr)),
          capacity(std::exchange(other.capacity, 0)),
          length(std::exchange(other.length, 0))
    {}

    SmartBuffer& operator=(SmartBuffer&& other) noexcept
    {
        if (this != &other)
        {
            delete[] data;
            data = std::exchange(other.data, nullptr);
            capacity = std::exchange(other.capacity, 0);
            length = std::exchange(other.length, 0);
        }
        return *this;
    }

    // How much room reserve makes beyond the count asked for.
    enum class Headroom
    {
        none,  // exactly the count
        growth // append's headroom, for storage reused by traffic of varying size
    };

    // Makes room for at least count elements, keeping the content. True when it allocated.
    bool reserve(size_t count, Headroom headroom = Headroom::none)
    {
        if (capacity >= count)
        {
            return false;
        }
        const size_t grown = headroom == Headroom::growth ? capacityWithHeadroom(count) : count;
        T* larger = new T[grown];
        if (length != 0)
        {
            std::memcpy(larger, data, length * sizeof(T));
        }
        delete[] data;
        data = larger;
        capacity = grown;
        return true;
    }

    // Appends count elements of src (which may point into this buffer).
    void append(const T* src, size_t count)
    {
        if (src == nullptr || count == 0)
        {
            return;
        }
        if (capacity < length + count)
        {
            const size_t grown = capacityWithHeadroom(length + count);
            T* larger = new T[grown];
            if (length != 0)
            {
                std::memcpy(larger, data, length * sizeof(T));
            }
            // src may point into the old array, so it is freed only after the copy.
            std::memcpy(larger + length, src, count * sizeof(T));
            delete[] data;
            data = larger;
            capacity = grown;
            length += count;
            return;
        }
        std::memmove(data + length, src, count * sizeof(T));
        length += count;
    }

    // Frees the storage and empties the buffer.
    void freeStorage()
    {
        delete[] data;
        data = nullptr;
        capacity = 0;
        length = 0;
    }

private:
    // A first allocation takes what is needed (and one more); later ones 2.5 times that.
    size_t capacityWithHeadroom(size_t needed) const
    {
        return capacity == 0 ? needed + 1 : static_cast<size_t>(static_cast<double>(needed) * 2.5 + 1);
    }
};
