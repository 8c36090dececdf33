/*
 * Packs bit runs into a byte buffer and reads them back, keeping a cursor to the current byte and
 * a count of its bits still free or unread. The packer must be allocated, and the unpacker
 * assigned, before bits can move. Values travel in the top bits of a byte, and block calls are
 * built on the single-byte ones. Reading shifts used bits out of the unpacker's own copy, so a
 * second pass needs a new assign.
 */
#include "shared/util/WirelineBits.h"

#include <cstring>

namespace
{

    // The count most significant bits of a byte.
    uint8_t topBits(unsigned count) { return static_cast<uint8_t>(0xFF00u >> count); }

} // namespace

void WirelineBuffer::clear()
{
    _data.reset();
    _size = 0;
}

void WirelineBuffer::replace(size_t size)
{
    // The qualified call skips the derived overrides, so a derived cursor still points at the
    // freed bytes until allocate or assign sets it.
    WirelineBuffer::clear();
    if (size != 0)
    {
        _data = std::make_unique<uint8_t[]>(size);
        _size = size;
    }
}

void WirelineBitPacker::clear()
{
    WirelineBuffer::clear();
    _cursor = nullptr;
    _bitsFree = 0;
}

void WirelineBitPacker::allocate(size_t bits)
{
    // 12 bits take 1 + 1 = 2 bytes. The new bytes are zero, which appendBits relies on when it
    // ORs.
    replace(bits / 8 + (bits % 8 != 0 ? 1 : 0));
    _cursor = _data.get();
    _bitsFree = 8;
}

void WirelineBitPacker::reset()
{
    if (_data != nullptr)
    {
        std::memset(_data.get(), 0, _size);
    }
    _cursor = _data.get();
    _bitsFree = 8;
}

size_t WirelineBitPacker::bitsRoom() const
{
    if (_cursor == nullptr)
    {
        return 0;
    }
    // With 2 bytes and 3 bits written, _bitsFree is 5 and the room is 16 - 3 = 13.
    return static_cast<size_t>(_data.get() + _size - _cursor) * 8 - (8u - _bitsFree);
}

void WirelineBitPacker::appendBits(uint8_t value, uint8_t count)
{
    if (count == 0 || count > 8 || count > bitsRoom())
    {
        return;
    }
    // Stray low bits would otherwise be ORed into the place of later ones.
    value &= topBits(count);
    if (count == 8 && _bitsFree == 8)
    {
        *_cursor++ = value;
        return;
    }
    // Example of the straddling case below: 5 bits of 0xB8 (10111) with 3 free put 101 in this
    // byte and 11 at the top of the next, leaving 6 free.
    if (count <= _bitsFree)
    {
        *_cursor |= static_cast<uint8_t>(value >> (8 - _bitsFree));
        _bitsFree = static_cast<uint8_t>(_bitsFree - count);
        if (_bitsFree == 0)
        {
            ++_cursor;
            _bitsFree = 8;
        }
        return;
    }
    // The bits straddle two bytes; the next byte is written whole, not ORed.
    const unsigned remaining = count - _bitsFree;
    *_cursor |= static_cast<uint8_t>(value >> (8 - _bitsFree));
    ++_cursor;
    *_cursor = static_cast<uint8_t>(value << _bitsFree);
    _bitsFree = static_cast<uint8_t>(8 - remaining);
}

void WirelineBitPacker::appendBlock(const uint8_t* bytes, size_t bits)
{
    // Checking the whole block first means it is never half written.
    if (bytes == nullptr || bits > bitsRoom())
    {
        return;
    }
    const size_t whole = bits / 8;
    for (size_t i = 0; i < whole; ++i)
    {
        appendBits(bytes[i], 8);
    }
    if (bits % 8 != 0)
    {
        appendBits(bytes[whole], static_cast<uint8_t>(bits % 8));
    }
}

void WirelineBitUnpacker::clear()
{
    WirelineBuffer::clear();
    _cursor = nullptr;
    _bitsLeft = 0;
    _bitsRead = 0;
}

void WirelineBitUnpacker::assign(const uint8_t* bytes, size_t length)
{
    if (bytes == nullptr || length == 0)
    {
        clear();
        return;
    }
    if (length != _size)
    {
        replace(length);
    }
    std::memcpy(_data.get(), bytes, length);
    _cursor = _data.get();
    _bitsLeft = 8;
    _bitsRead = 0;
}

uint8_t WirelineBitUnpacker::pullBits(uint8_t count)
{
    if (count == 0 || count > 8 || count > bitsRemaining())
    {
        return 0;
    }
    _bitsRead += count;
    if (count == 8 && _bitsLeft == 8)
    {
        return *_cursor++;
    }
    if (count <= _bitsLeft)
    {
        // The shift that follows keeps the unread bits at the top of the byte, where the next call
        // masks them.
        const uint8_t result = *_cursor & topBits(count);
        *_cursor = static_cast<uint8_t>(*_cursor << count);
        _bitsLeft = static_cast<uint8_t>(_bitsLeft - count);
        if (_bitsLeft == 0)
        {
            ++_cursor;
            _bitsLeft = 8;
        }
        return result;
    }
    // The reverse of the packer's split: with 3 bits left and 5 wanted, 101 comes from this byte
    // and 11, moved right by 3, from the next, giving 0xB8.
    const unsigned fromNext = count - _bitsLeft;
    uint8_t result = *_cursor & topBits(_bitsLeft);
    const uint8_t shift = _bitsLeft;
    ++_cursor;
    result = static_cast<uint8_t>(result | ((*_cursor & topBits(fromNext)) >> shift));
    *_cursor = static_cast<uint8_t>(*_cursor << fromNext);
    _bitsLeft = static_cast<uint8_t>(8 - fromNext);
    return result;
}

bool WirelineBitUnpacker::pullBlock(uint8_t* out, size_t bits)
{
    if (out == nullptr || bits > bitsRemaining())
    {
        return false;
    }
    // out needs the bits rounded up to bytes: 12 bits fill two, the second with its low 4 bits
    // zero.
    const size_t whole = bits / 8;
    for (size_t i = 0; i < whole; ++i)
    {
        out[i] = pullBits(8);
    }
    if (bits % 8 != 0)
    {
        out[whole] = pullBits(static_cast<uint8_t>(bits % 8));
    }
    return true;
}
