#pragma once

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // An IP address text and a port; a port of 0 or less counts as not set.
    class NetworkAddress : public ConfigurationObjectBase
    {
    public:
        NetworkAddress();

        void clear();

        std::string address;
        int32_t port;
    };

    void to_json(Json& j, const NetworkAddress& p);
    void from_json(const Json& j, NetworkAddress& p);
}
