/*
 * Sets the impairment figures to 0 and moves them to and from Json under keys named like the
 * members.
 */
#include "configuration/group/TransportImpairment.h"

namespace ConfigurationObjects
{
    TransportImpairment::TransportImpairment() { clear(); }

    void TransportImpairment::clear()
    {
        jitterMs = 0;
        lossPercentage = 0;
        errorPercentage = 0;
    }

    void to_json(Json& j, const TransportImpairment& p)
    {
        j = Json{
            {"jitterMs", p.jitterMs}, {"lossPercentage", p.lossPercentage}, {"errorPercentage", p.errorPercentage}};
    }

    void from_json(const Json& j, TransportImpairment& p)
    {
        // After this, a key missing from j reads as 0 and not as the figure of an earlier read.
        p.clear();
        getOptional("jitterMs", p.jitterMs, j, 0);
        getOptional("lossPercentage", p.lossPercentage, j, 0);
        getOptional("errorPercentage", p.errorPercentage, j, 0);
    }
}
