/*
 * Three whole-number figures with the functions that reset them and carry them to and from Json.
 */
#pragma once

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // Artificial impairment added to one direction of a transport.
    class TransportImpairment : public ConfigurationObjectBase
    {
    public:
        TransportImpairment();

        void clear();

        // None of the three has an initializer; the constructor sets them through clear().
        int32_t jitterMs;
        int32_t lossPercentage;
        int32_t errorPercentage;
    };

    void to_json(Json& j, const TransportImpairment& p);
    void from_json(const Json& j, TransportImpairment& p);
}
