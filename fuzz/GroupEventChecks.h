#pragma once

// Receive events checked as they are raised: a node is discovered once before it is rediscovered
// or undiscovered, a blob's bytes lie inside the datagram they came from, and every text raised
// reads back.

#include <cstring>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "configuration/records/BlobInfo.h"
#include "configuration/records/PresenceDescriptor.h"
#include "tavric/group/GroupBlob.h"
#include "tavric/group/IGroupReceiveEvents.h"

namespace Fuzz
{
    class CheckedGroupEvents : public IGroupReceiveEvents
    {
    public:
        // Where the clear datagram being processed lies; a blob's bytes must lie inside it.
        void expectBytesWithin(const uint8_t* begin, size_t size)
        {
            _begin = begin;
            _size = size;
        }

        void onGroupBlobReceived(const char*, ConfigurationObjects::BlobInfo received, const uint8_t* bytes,
                                 size_t size, const char*) override
        {
            // The JSON the application will get reads back.
            ConfigurationObjects::BlobInfo info;
            FUZZ_CHECK(info.deserialize(received.serialize().c_str()));
            FUZZ_CHECK(info.size == size);
            // Telephone events are raised as an event list the receiver writes itself.
            if (info.payloadType != GroupBlob::kRfc4733PayloadType)
                checkWithinDatagram(bytes, size);
        }
        void onGroupRtpReceived(const char*, const char* rtpHeaderJson, const uint8_t* bytes, size_t size,
                                const char*) override
        {
            checkWithinDatagram(bytes, size);
            ConfigurationObjects::RtpHeader header;
            FUZZ_CHECK(header.deserialize(rtpHeaderJson));
        }
        void onGroupRawReceived(const char*, const uint8_t* bytes, size_t size, const char*) override
        {
            checkWithinDatagram(bytes, size);
        }
        void onGroupNodeDiscovered(const char*, const char* nodeJson, const char*) override
        {
            FUZZ_CHECK(_known.insert(nodeIdOf(nodeJson)).second);
        }
        void onGroupNodeRediscovered(const char*, const char* nodeJson, const char*) override
        {
            FUZZ_CHECK(_known.count(nodeIdOf(nodeJson)) == 1);
        }
        void onGroupNodeUndiscovered(const char*, const char* nodeJson, const char*) override
        {
            FUZZ_CHECK(_known.erase(nodeIdOf(nodeJson)) == 1);
        }
        void onGroupHealthReport(const char*, const char* reportJson, const char*) override
        {
            FUZZ_CHECK(ConfigurationObjects::jsonNestingWithinLimit(reportJson));
        }
        void onGroupRxStarted(const char*, const char*) override {}
        void onGroupRxEnded(const char*, const char*) override {}
        void onGroupRxSpeakersChanged(const char*, const char* talkersJson, const char*) override
        {
            FUZZ_CHECK(talkersJson == nullptr || ConfigurationObjects::jsonNestingWithinLimit(talkersJson));
        }

        size_t knownNodes() const { return _known.size(); }

    private:
        void checkWithinDatagram(const uint8_t* bytes, size_t size)
        {
            FUZZ_CHECK(size <= _size);
            if (size == 0)
                return;
            FUZZ_CHECK(bytes != nullptr);
            if (_begin != nullptr)
                FUZZ_CHECK(bytes >= _begin && bytes + size <= _begin + _size);
        }

        static std::string nodeIdOf(const char* nodeJson)
        {
            ConfigurationObjects::PresenceDescriptor descriptor;
            FUZZ_CHECK(descriptor.deserialize(nodeJson));
            FUZZ_CHECK(!descriptor.identity.nodeId.empty());
            return descriptor.identity.nodeId;
        }

        const uint8_t* _begin = nullptr;
        size_t _size = 0;
        std::set<std::string> _known;
    };
}
