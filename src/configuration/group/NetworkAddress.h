#pragma once

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // An IP address text and a port; a port of 0 or less counts as not set.
    class NetworkAddress : public ConfigurationObjectBase
    {
    public:
        NetworkAddress() { clear(); }

        void clear()
        {
            address.clear();
            port = 0;
        }

        std::string address;
        int32_t port;
    };

    inline void to_json(Json& j, const NetworkAddress& p) { j = Json{{"address", p.address}, {"port", p.port}}; }

    inline void from_json(const Json& j, NetworkAddress& p)
    {
        p.clear();
        getOptional("address", p.address, j);
        getOptional("port", p.port, j);
    }
}
