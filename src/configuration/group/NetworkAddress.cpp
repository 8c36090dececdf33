/*
 * Reads and writes an address and port pair; each read starts from a cleared record, so a missing
 * key leaves empty text or port 0.
 */
#include "configuration/group/NetworkAddress.h"

namespace ConfigurationObjects
{
    NetworkAddress::NetworkAddress() { clear(); }

    void NetworkAddress::clear()
    {
        address.clear();
        port = 0;
    }

    void to_json(Json& j, const NetworkAddress& p) { j = Json{{"address", p.address}, {"port", p.port}}; }

    void from_json(const Json& j, NetworkAddress& p)
    {
        p.clear();
        getOptional("address", p.address, j);
        getOptional("port", p.port, j);
    }
}
