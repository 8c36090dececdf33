#include "nhleaf/RelayControl.h"

namespace RelayControl
{

    namespace
    {
        // Enough for any number; longer values are named by their start.
        constexpr size_t kMaxNamedPortLength = 40;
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
            if (rtMs < step.below)
            {
                return step.rating;
            }
        }
        return 1;
    }

    double serverProcessingMs(uint64_t rxNs, uint64_t txNs)
    {
        if (rxNs == 0 || txNs == 0 || txNs < rxNs)
        {
            return -1;
        }
        return static_cast<double>(txNs - rxNs) / 1000000.0;
    }

    RoundtripAnswer readRoundtripAnswer(const ProtocolUtils::InboundMessage& message)
    {
        RoundtripAnswer answer;
        answer.hasClientTs = message.getUnsigned("clientTs", answer.clientTs);
        message.get("serverIoRxTsNs", answer.serverIoRxTsNs);
        message.get("serverIoTxTsNs", answer.serverIoTxTsNs);
        return answer;
    }

    StreamingOffer readStreamingOffer(const ProtocolUtils::InboundMessage& message)
    {
        StreamingOffer offer;
        message.get("cryptoType", offer.cryptoType);
        message.get("sessionId", offer.sessionId);
        message.get("lastCtr", offer.lastCtr);
        message.get("address", offer.address);
        message.get("keepaliveIntervalSecs", offer.keepaliveIntervalSecs);
        // Only a whole number is a port: true, 1.5 or 2^64 - 1 must not become another one.
        uint64_t whole = 0;
        if (message.getUnsigned("port", whole) && whole >= 1 && whole <= UINT16_MAX)
        {
            offer.port = static_cast<uint16_t>(whole);
        }
        offer.offeredPort = message.valueText("port", kMaxNamedPortLength);
        message.get("streamingPwd", offer.streamingPwd);
        message.get("bytesInIvField", offer.bytesInIvField);
        return offer;
    }

    uint16_t checkedKeepaliveSecs(uint16_t offered) { return offered >= 5 && offered <= 60 ? offered : 15; }

    std::string offerProblem(const StreamingOffer& offer, const std::string& resolvedAddress)
    {
        if (offer.port == 0 && !offer.offeredPort.empty() && offer.offeredPort != "0")
        {
            return "invalid parameters received from far-end: port " + offer.offeredPort + " is no UDP port";
        }
        if (resolvedAddress.empty() || offer.sessionId == 0 || offer.port == 0 || offer.streamingPwd.empty())
        {
            return "invalid parameters received from far-end";
        }
        if (offer.bytesInIvField > 0 && offer.bytesInIvField / 2 < 16)
        {
            return "invalid parameters received from far-end: bytesInIvField below 32";
        }
        return {};
    }

}
