/*
 * Holds the settings and the list of extra targets that datagram transports share, and answers
 * questions about their addresses. Nothing here opens a socket or sends; derived transports do
 * that using the stored values.
 */
#include "shared/net/IDatagramSocketConnection.h"

IDatagramSocketConnection::IDatagramSocketConnection(const char* name, PacketType_t packetType,
                                                     IPacketReceiver* receiver, unsigned long context)
    : _name(name == nullptr ? "?" : name),
      _packetType(packetType),
      _receiver(receiver),
      _context(context),
      _txPriority(ConfigurationObjects::DEFAULT_TX_PRIORITY)
{
    // Log tags are bounded like the fixed tag field of the log line.
    _logTag = ("dgs." + _name).substr(0, 255);
}

int IDatagramSocketConnection::recv(IPooledPacket*, int) { return -1; }

std::string IDatagramSocketConnection::getDescriptor() const
{
    // Before any setter is called this gives ":-1/:-1".
    return _rxAddress + ":" + std::to_string(_rxPort) + "/" + _txAddress + ":" + std::to_string(_txPort);
}

void IDatagramSocketConnection::addAdditionalTx(const char* address, int port)
{
    _AdditionalTx_t target;
    target.address = textOf(address);
    target.port = port;
    // Only text and port are filled in; the socket address stays zeroed with length 0. Duplicates
    // are not filtered out.
    _additionalTx.push_back(target);
}

void IDatagramSocketConnection::getAdditionalTxVector(std::vector<_AddressPortPair_t>& out) const
{
    // Old entries of the caller are discarded. The main transmit address is not part of the
    // result.
    out.clear();
    for (const _AdditionalTx_t& target : _additionalTx)
        out.push_back({target.address, target.port});
}

bool IDatagramSocketConnection::isTxAddress(const char* address) const
{
    // An unset transmit address is an empty string, so "" would otherwise match it.
    if (address == nullptr || *address == '\0')
        return false;
    if (_txAddress == address)
        return true;
    for (const _AdditionalTx_t& target : _additionalTx)
    {
        if (target.address == address)
            return true;
    }
    return false;
}
