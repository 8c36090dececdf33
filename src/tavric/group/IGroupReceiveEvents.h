#pragma once

#include <cstddef>
#include <cstdint>

#include "configuration/records/BlobInfo.h"

// The events a group's receive path raises. The signatures are those of the engine's group
// notifications, so the engine's own implementations serve this interface as they stand; a blob's
// information alone goes as the structure the group read from the datagram, so that it is written
// as JSON once, for the application, and never read back on the way.
class IGroupReceiveEvents
{
public:
    virtual ~IGroupReceiveEvents() = default;
    virtual void onGroupBlobReceived(const char* id, ConfigurationObjects::BlobInfo info, const uint8_t* bytes,
                                     size_t size, const char* detailJson) = 0;
    virtual void onGroupRtpReceived(const char* id, const char* rtpHeaderJson, const uint8_t* bytes, size_t size,
                                    const char* detailJson) = 0;
    virtual void onGroupRawReceived(const char* id, const uint8_t* bytes, size_t size, const char* detailJson) = 0;
    virtual void onGroupNodeDiscovered(const char* id, const char* nodeJson, const char* detailJson) = 0;
    virtual void onGroupNodeRediscovered(const char* id, const char* nodeJson, const char* detailJson) = 0;
    virtual void onGroupNodeUndiscovered(const char* id, const char* nodeJson, const char* detailJson) = 0;
    virtual void onGroupHealthReport(const char* id, const char* reportJson, const char* detailJson) = 0;
    virtual void onGroupRxStarted(const char* id, const char* detailJson) = 0;
    virtual void onGroupRxEnded(const char* id, const char* detailJson) = 0;
    virtual void onGroupRxSpeakersChanged(const char* id, const char* talkersJson, const char* detailJson) = 0;
};
