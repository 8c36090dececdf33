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

    // Appends count elements of src. A null src with count 0 frees the storage; a null src
    // with a count reserves room for at least count elements and empties the buffer when it
    // has to reallocate.
    void append(const T* src, size_t count)
    {
        if (src == nullptr)
        {
            if (count == 0)
            {
                release();
            }
            else if (capacity < count)
            {
                release();
                data = new T[count + 1];
                capacity = count + 1;
            }
            return;
        }
        if (count == 0)
        {
            return;
        }

        if (capacity == 0)
        {
            data = new T[count + 1];
            capacity = count + 1;
            length = 0;
        }
        else if (capacity < length + count)
        {
            const size_t grown = static_cast<size_t>(static_cast<double>(length + count) * 2.5 + 1);
            T* larger = new T[grown];
            std::memcpy(larger, data, length * sizeof(T));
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

private:
    void release()
    {
        delete[] data;
        data = nullptr;
        capacity = 0;
        length = 0;
    }
};
