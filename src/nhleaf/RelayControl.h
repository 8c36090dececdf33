#pragma once

#include <cstdint>
#include <string>

#include "nhleaf/ProtocolUtils.h"

// What the relay link reads from the relay's control messages, apart from the link itself so that
// the rules can be checked and fuzzed on their own.
namespace RelayControl
{

    // 1 to 100 by round trip: a fast relay rates high.
    uint32_t roundtripRating(uint32_t rtMs);
    // The relay's own processing time in ms from its receive and transmit stamps (ns), or -1 when
    // either is missing or they run backwards.
    double serverProcessingMs(uint64_t rxNs, uint64_t txNs);

    struct RoundtripAnswer
    {
        uint64_t clientTs = 0;
        // clientTs came as a whole number that fits 64 bits, as the link sends it.
        bool hasClientTs = false;
        uint64_t serverIoRxTsNs = 0;
        uint64_t serverIoTxTsNs = 0;
    };
    // Missing keys read 0.
    RoundtripAnswer readRoundtripAnswer(const ProtocolUtils::InboundMessage& message);

    // The relay's offer of a shared-key UDP stream, as sent; a number field absent is 0.
    struct StreamingOffer
    {
        uint16_t cryptoType = 0;
        uint64_t sessionId = 0;
        uint32_t lastCtr = 0;
        std::string address;
        uint16_t keepaliveIntervalSecs = 0;
        uint16_t port = 0;
        std::string streamingPwd;
        uint16_t bytesInIvField = 0;
        // The first number field sent as anything but a whole number of its width, with its
        // value as sent ("port 70000 is not a whole number from 0 to 65535"); the field keeps 0.
        // Empty when every number field sent fits.
        std::string unfit;
    };
    StreamingOffer readStreamingOffer(const ProtocolUtils::InboundMessage& message);
    // The keepalive the streamer is given: 5 to 60 s as sent, anything else 15 s.
    uint16_t checkedKeepaliveSecs(uint16_t offered);
    // Empty when the offer, with its address resolved, can set up a stream; else why not. An IV
    // pool is half the IV field, and a pool under one IV (16 bytes) cannot give one.
    std::string offerProblem(const StreamingOffer& offer, const std::string& resolvedAddress);

}
