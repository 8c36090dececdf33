/*
 * Turns the relay's control messages into plain structs and judges their values. Readers never
 * fail outright: an unusable number leaves its field at 0, and for a streaming offer the first
 * such field is described in unfit. offerProblem later turns that note, or a value no stream can
 * use, into the reason for refusing the offer.
 */
#include "nhleaf/RelayControl.h"

#include <limits>

namespace RelayControl
{

    namespace
    {
        // Enough for any number; longer values are named by their start.
        constexpr size_t kMaxNamedValueLength = 40;

        // Only a whole number of the field's width sets it: true or 1.5 must not become 1, nor a
        // port of 70000 port 4464. The first field sent as anything else is named in `unfit` as
        // sent, 2^64 as 18446744073709551616 where the parser holds 1.8446744073709552e+19.
        template <typename T>
        void readWhole(const ProtocolUtils::InboundMessage& message, const char* key, T& field, std::string& unfit)
        {
            uint64_t whole = 0;
            if (message.getUnsigned(key, whole) && whole <= std::numeric_limits<T>::max())
            {
                field = static_cast<T>(whole);
                return;
            }
            // An empty text leaves unfit alone, so an absent field is no fault, and an earlier
            // entry is never overwritten.
            const std::string sent = message.valueText(key, kMaxNamedValueLength);
            if (!sent.empty() && unfit.empty())
            {
                unfit = std::string(key) + " " + sent + " is not a whole number from 0 to " +
                        std::to_string(std::numeric_limits<T>::max());
            }
        }
    }

    uint32_t roundtripRating(uint32_t rtMs)
    {
        struct Step
        {
            uint32_t below;
            uint32_t rating;
        };
        static constexpr Step kSteps[] = {{2, 100}, {5, 90},  {10, 80}, {15, 70}, {20, 60}, {25, 50},
                                          {30, 40}, {40, 30}, {50, 20}, {75, 10}, {100, 5}};
        for (const Step& step : kSteps)
        {
            // The bounds are exclusive and rise, so the first match is the tightest: 2 ms fails 2
            // < 2, passes 2 < 5 and rates 90, while 100 ms passes none and rates 1.
            if (rtMs < step.below)
            {
                return step.rating;
            }
        }
        return 1;
    }

    double serverProcessingMs(uint64_t rxNs, uint64_t txNs)
    {
        // The order is checked before subtracting, since an unsigned difference would wrap. Stamps
        // 1500000 ns apart give 1.5 ms.
        if (rxNs == 0 || txNs == 0 || txNs < rxNs)
        {
            return -1;
        }
        return static_cast<double>(txNs - rxNs) / 1000000.0;
    }

    RoundtripAnswer readRoundtripAnswer(const ProtocolUtils::InboundMessage& message)
    {
        RoundtripAnswer answer;
        // The flag tells a clientTs sent as 0 from one that is missing.
        answer.hasClientTs = message.getUnsigned("clientTs", answer.clientTs);
        message.get("serverIoRxTsNs", answer.serverIoRxTsNs);
        message.get("serverIoTxTsNs", answer.serverIoTxTsNs);
        return answer;
    }

    StreamingOffer readStreamingOffer(const ProtocolUtils::InboundMessage& message)
    {
        StreamingOffer offer;
        // The order of these calls decides which bad field is named: with both sessionId and port
        // unfit, sessionId is.
        readWhole(message, "cryptoType", offer.cryptoType, offer.unfit);
        readWhole(message, "sessionId", offer.sessionId, offer.unfit);
        readWhole(message, "lastCtr", offer.lastCtr, offer.unfit);
        message.get("address", offer.address);
        readWhole(message, "keepaliveIntervalSecs", offer.keepaliveIntervalSecs, offer.unfit);
        readWhole(message, "port", offer.port, offer.unfit);
        message.get("streamingPwd", offer.streamingPwd);
        readWhole(message, "bytesInIvField", offer.bytesInIvField, offer.unfit);
        return offer;
    }

    uint16_t checkedKeepaliveSecs(uint16_t offered) { return offered >= 5 && offered <= 60 ? offered : 15; }

    std::string offerProblem(const StreamingOffer& offer, const std::string& resolvedAddress)
    {
        // Tested first because an unfit field holds 0, which the checks below would report without
        // its name or, for lastCtr, not at all.
        if (!offer.unfit.empty())
        {
            return "invalid parameters received from far-end: " + offer.unfit;
        }
        if (resolvedAddress.empty() || offer.sessionId == 0 || offer.port == 0 || offer.streamingPwd.empty())
        {
            return "invalid parameters received from far-end";
        }
        // 0 means no pool and passes. 31 / 2 is 15 and is refused; 32 / 2 is 16, exactly one IV.
        if (offer.bytesInIvField > 0 && offer.bytesInIvField / 2 < 16)
        {
            return "invalid parameters received from far-end: bytesInIvField below 32";
        }
        return {};
    }

}
