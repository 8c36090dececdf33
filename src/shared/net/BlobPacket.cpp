/*
 * Stores a datagram's bytes in storage that is reused between assignments, and can replace them by
 * their encrypted form.
 */
#include "shared/net/BlobPacket.h"

#include <cstring>

#include "shared/crypto/Crypto.h"

BlobPacket::BlobPacket(const unsigned char* data, unsigned long length) { assignBuffer(data, length); }

void BlobPacket::freeContent()
{
    _content.freeStorage();
    // Freeing also lifts the freeze, so the packet accepts new data afterwards.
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
    // A true result counts as a new allocation, a false one as reuse of the existing storage.
    if (_content.reserve(length, SmartBuffer<unsigned char>::Headroom::growth))
        ++_allocationCount;
    else
        ++_reuseCount;
    std::memcpy(_content.data, data, length);
    _content.length = length;
}

bool BlobPacket::encrypt(Crypto::Transformer* transformer, SmartBuffer<unsigned char>* scratch)
{
    // Fixed content is refused up front, because assignBuffer() would silently keep the clear
    // bytes and this method would still report success.
    if (transformer == nullptr || scratch == nullptr || _fixed)
        return false;

    const size_t produced = transformer->transformInto(_content.data, _content.length, scratch);
    if (produced == 0)
        return false;
    assignBuffer(scratch->data, produced);
    return true;
}
