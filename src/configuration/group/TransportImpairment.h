#pragma once

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // Artificial impairment added to one direction of a transport.
    class TransportImpairment : public ConfigurationObjectBase
    {
    public:
        TransportImpairment() { clear(); }

        void clear()
        {
            jitterMs = 0;
            lossPercentage = 0;
            errorPercentage = 0;
        }

        int32_t jitterMs;
        int32_t lossPercentage;
        int32_t errorPercentage;
    };

    inline void to_json(Json& j, const TransportImpairment& p)
    {
        j = Json{
            {"jitterMs", p.jitterMs}, {"lossPercentage", p.lossPercentage}, {"errorPercentage", p.errorPercentage}};
    }

    inline void from_json(const Json& j, TransportImpairment& p)
    {
        p.clear();
        getOptional("jitterMs", p.jitterMs, j, 0);
        getOptional("lossPercentage", p.lossPercentage, j, 0);
        getOptional("errorPercentage", p.errorPercentage, j, 0);
    }
}
