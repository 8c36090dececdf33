#pragma once

// What the relay link's fuzz targets share: a receiver of the link's events that checks what it
// can and keeps nothing, and a stream owner (client token 1) that checks every packet it is handed.

#include <atomic>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "nhleaf/ILeafNotifications.h"
#include "nhleaf/IStreamNotifications.h"
#include "nhleaf/ProtocolUtils.h"

namespace Fuzz
{
    class SilentLinkEvents : public ILeafNotifications
    {
    public:
        void onLeafConnecting(Leaf*, void*, const nlohmann::json*) override {}
        void onLeafPausingConnectionAttempt(Leaf*, void*, const nlohmann::json*) override {}
        void onLeafConnected(Leaf*, void*, const nlohmann::json*) override {}
        void onLeafDisconnected(Leaf*, void*, const nlohmann::json*) override {}
        void onLeafRoundtripReport(Leaf*, void*, const nlohmann::json* report) override
        {
            const auto& detail = report->at("nexhubConnectionDetail");
            FUZZ_CHECK(detail.at("rating").get<uint32_t>() >= 1 && detail.at("rating").get<uint32_t>() <= 100);
            FUZZ_CHECK(detail.at("rtMs").get<uint64_t>() < 60000);
            ++reports;
        }
        std::atomic<size_t> reports{0};
    };

    // The one stream of a link; a packet reaching past its frame shows when every byte is read.
    class StreamPacketChecks : public IStreamNotifications
    {
    public:
        void onStreamConnected(Leaf*, uint16_t clientToken) override { FUZZ_CHECK(clientToken == 1); }
        void onStreamDisconnected(Leaf*, uint16_t clientToken, DisconnectedReason_t) override
        {
            FUZZ_CHECK(clientToken == 1);
        }
        void onStreamBlobReceived(Leaf*, uint16_t clientToken, uint8_t* data, size_t length) override
        {
            FUZZ_CHECK(clientToken == 1);
            touchPacket(data, length);
            ++blobs;
        }
        std::atomic<size_t> blobs{0};

        static void touchPacket(const uint8_t* data, size_t length)
        {
            FUZZ_CHECK(length <= ProtocolUtils::kMaxPayload - ProtocolUtils::kStreamIdSize);
            volatile uint8_t sum = 0;
            for (size_t i = 0; i < length; ++i)
                sum = static_cast<uint8_t>(sum + data[i]);
        }
    };
}
