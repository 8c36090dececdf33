#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Bit-exact packing of frames whose length is not a whole number of bytes, back to back and
// most significant bit first: the bits 101 are the byte 0xA0.
class WirelineBuffer
{
public:
    WirelineBuffer() = default;
    virtual ~WirelineBuffer() = default;

    WirelineBuffer(const WirelineBuffer&) = delete;
    WirelineBuffer& operator=(const WirelineBuffer&) = delete;

    virtual void clear();

    const uint8_t* data() const { return _data.get(); }
    size_t size() const { return _size; }

protected:
    void replace(size_t size);

    size_t _size = 0;
    std::unique_ptr<uint8_t[]> _data;
};

class WirelineBitPacker : public WirelineBuffer
{
public:
    void clear() override;

    // A zeroed buffer of bits / 8 bytes, rounded up, written from its first bit.
    void allocate(size_t bits);
    // Zeroes the buffer and writes again from its first bit.
    void reset();

    // Appends the count (1 to 8) most significant bits of value. Bits that would not fit the
    // buffer are not appended at all.
    void appendBits(uint8_t value, uint8_t count);
    // Appends bits taken from bytes in order: whole bytes, then the top bits % 8 bits of the
    // next one. A block that would not fit the buffer is not appended at all.
    void appendBlock(const uint8_t* bytes, size_t bits);

private:
    size_t bitsRoom() const;

    uint8_t _bitsFree = 0;
    uint8_t* _cursor = nullptr;
};

class WirelineBitUnpacker : public WirelineBuffer
{
public:
    void clear() override;

    // Copies the bytes (reusing the buffer when the length is unchanged) and reads from the
    // first bit.
    void assign(const uint8_t* bytes, size_t length);

    // The next count (1 to 8) bits in the top of the result. Reading consumes the buffer.
    // Past the end it answers 0 and takes nothing.
    uint8_t pullBits(uint8_t count);
    // Takes bits into out: whole bytes, then the last bits % 8 bits in the top of one more
    // byte. False, taking nothing, when fewer bits remain unread.
    bool pullBlock(uint8_t* out, size_t bits);

private:
    size_t bitsRemaining() const { return _size * 8 - static_cast<size_t>(_bitsRead); }

    uint8_t* _cursor = nullptr;
    uint8_t _bitsLeft = 0;
    uint64_t _bitsRead = 0;
};
