#include "shared/net/BlobPacket.h"

#include <cstring>

#include "shared/crypto/Crypto.h"

BlobPacket::BlobPacket(const unsigned char* data, unsigned long length) { assignBuffer(data, length); }

void BlobPacket::freeContent()
{
    delete[] _content.data;
    _content.data = nullptr;
    _content.capacity = 0;
    _content.length = 0;
    _fixed = false;
}

void BlobPacket::assignBuffer(const unsigned char* data, size_t length)
{
    if (data == nullptr || length == 0)
    {
        freeContent();
        return;
    }
    if (_fixed)
        return;

    _content.length = 0;
    if (_content.capacity == 0)
    {
        _content.data = new unsigned char[length + 1];
        _content.capacity = length + 1;
        ++_allocationCount;
    }
    else if (_content.capacity < length)
    {
        const size_t grown = static_cast<size_t>(2.5 * static_cast<double>(length) + 1);
        delete[] _content.data;
        _content.data = new unsigned char[grown];
        _content.capacity = grown;
        ++_allocationCount;
    }
    else
    {
        ++_reuseCount;
    }
    std::memcpy(_content.data, data, length);
    _content.length = length;
}

bool BlobPacket::encrypt(Crypto::Transformer* transformer, SmartBuffer<unsigned char>* scratch)
{
    if (transformer == nullptr || scratch == nullptr || _fixed)
        return false;

    const size_t needed = _content.length + kEncryptionScratchGrowth;
    if (scratch->capacity < needed)
    {
        delete[] scratch->data;
        scratch->data = new unsigned char[needed];
        scratch->capacity = needed;
        scratch->length = 0;
    }
    const size_t produced = transformer->transform(_content.data, _content.length, 0, scratch->data);
    if (produced == 0)
        return false;
    scratch->length = produced;
    assignBuffer(scratch->data, produced);
    return true;
}
