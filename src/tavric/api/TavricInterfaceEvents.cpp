// The application's callback table, the gate every delivery passes, and the notification adapters.

#include "tavric/Tavric.h"
#include "tavric/api/NotificationAdapters.h"
#include "tavric/api/TavricInterfacePrivate.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

MyEngineNotifications g_en;
MyGroupNotifications g_gn;
MyBridgeNotifications g_bn;
MyNexhubNotifications g_nhn;

namespace
{
    // The interface's copy of the table; copied and read slot by slot under one lock.
    std::mutex g_eventsLock;
    TavricEvents_t g_events{};

    template <typename Slot>
    Slot readSlot(Slot TavricEvents_t::*slot)
    {
        std::lock_guard<std::mutex> guard(g_eventsLock);
        return g_events.*slot;
    }

    // Calls the slot when both switches are on; otherwise one warning per event.
    template <typename Slot, typename... Args>
    void notifyConsumer(Slot TavricEvents_t::*slot, const char* name, Args... args)
    {
        const bool open = name != nullptr && name[0] != '\0' && g_moduleAllowsNotifications && g_appAllowsNotifications;
        if (!open)
        {
            TAVRIC_LOGW(kInterfaceTag, "abort notifyConsumer(%s)", name != nullptr ? name : "");
            return;
        }
        if (Slot callback = readSlot(slot); callback != nullptr)
        {
            callback(args...);
        }
    }

    std::string own(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

    // A received payload's copy; a raw datagram's copy is wiped before it is freed.
    class OwnedBytes
    {
    public:
        OwnedBytes(const uint8_t* bytes, size_t size, bool wipe)
            : _bytes(std::make_unique_for_overwrite<uint8_t[]>(size > 0 ? size : 1)), _size(size), _wipe(wipe)
        {
            if (size > 0)
            {
                std::memcpy(_bytes.get(), bytes, size);
            }
        }
        OwnedBytes(const OwnedBytes&) = delete;
        OwnedBytes& operator=(const OwnedBytes&) = delete;
        ~OwnedBytes()
        {
            if (_wipe && _bytes != nullptr)
            {
                OPENSSL_cleanse(_bytes.get(), _size);
            }
        }
        const uint8_t* data() const { return _bytes.get(); }
        size_t size() const { return _size; }

    private:
        std::unique_ptr<uint8_t[]> _bytes;
        size_t _size;
        bool _wipe;
    };

    // Queues one delivery; the task owns its copies and releases them whether it runs or not.
    template <typename Task>
    void post(const char* name, Task task)
    {
        if (std::shared_ptr<TaskExecutor> queue = notificationQueue(); queue != nullptr)
        {
            queue->submit(name, std::move(task));
        }
    }

    using SlotT = void (*)(const char*);
    using SlotTT = void (*)(const char*, const char*);
    using SlotTTT = void (*)(const char*, const char*, const char*);
    using SlotTZT = void (*)(const char*, size_t, const char*);
    using SlotTUUT = void (*)(const char*, uint32_t, uint32_t, const char*);
    using SlotTIIT = void (*)(const char*, int16_t, int16_t, const char*);
    using SlotTTBT = void (*)(const char*, const char*, const uint8_t*, size_t, const char*);
    using SlotTBT = void (*)(const char*, const uint8_t*, size_t, const char*);

    void postT(const char* name, SlotT TavricEvents_t::*slot, const char* detail)
    {
        post(name, [name, slot, d = own(detail)] { notifyConsumer(slot, name, d.c_str()); });
    }

    void postTT(const char* name, SlotTT TavricEvents_t::*slot, const char* id, const char* detail)
    {
        post(name, [name, slot, i = own(id), d = own(detail)] { notifyConsumer(slot, name, i.c_str(), d.c_str()); });
    }

    void postTTT(const char* name, SlotTTT TavricEvents_t::*slot, const char* id, const char* text, const char* detail)
    {
        post(name, [name, slot, i = own(id), t = own(text), d = own(detail)] {
            notifyConsumer(slot, name, i.c_str(), t.c_str(), d.c_str());
        });
    }

    void logFirst(const char* tag, const char* event, const char* first)
    {
        TAVRIC_LOGD(tag, "%s '%s'", event, first != nullptr ? first : "");
    }

    void logName(const char* tag, const char* event) { TAVRIC_LOGD(tag, "%s", event); }

    void logConnection(const char* tag, const char* event, const char* id, const char* detail)
    {
        TAVRIC_LOGD(tag, "%s '%s', [%s]", event, id != nullptr ? id : "", detail != nullptr ? detail : "");
    }

    void logBytes(const char* tag, const char* event, const char* id, size_t size)
    {
        TAVRIC_LOGD(tag, "%s '%s', %zu bytes", event, id != nullptr ? id : "", size);
    }
}

extern "C" int tavricRegisterEventCallbacks(const TavricEvents_t* events)
{
    ensureLibraryLoaded();
    if (events == nullptr)
    {
        return TAVRIC_RESULT_INVALID_PARAMETERS;
    }
    std::lock_guard<std::mutex> guard(g_eventsLock);
    g_events = *events;
    return TAVRIC_RESULT_OK;
}

#define TAVRIC_ENGINE_EVENT(name)                                                                                      \
    void MyEngineNotifications::name(const char* detailJson)                                                           \
    {                                                                                                                  \
        logName(_tag, #name);                                                                                          \
        postT(#name, &TavricEvents_t::name, detailJson);                                                               \
    }

TAVRIC_ENGINE_EVENT(onEngineStarted)
TAVRIC_ENGINE_EVENT(onEngineStopped)
TAVRIC_ENGINE_EVENT(onEngineAudioDevicesRefreshed)
TAVRIC_ENGINE_EVENT(onEngineGroupByGroupPcmPowerLevels)
TAVRIC_ENGINE_EVENT(onEngineAudioDeviceEvent)

#define TAVRIC_TT_EVENT(cls, name)                                                                                     \
    void cls::name(const char* id, const char* detailJson)                                                             \
    {                                                                                                                  \
        logFirst(_tag, #name, id);                                                                                     \
        postTT(#name, &TavricEvents_t::name, id, detailJson);                                                          \
    }

#define TAVRIC_CONNECTION_EVENT(name)                                                                                  \
    void MyGroupNotifications::name(const char* id, const char* detailJson)                                            \
    {                                                                                                                  \
        logConnection(_tag, #name, id, detailJson);                                                                    \
        postTT(#name, &TavricEvents_t::name, id, detailJson);                                                          \
    }

#define TAVRIC_TTT_EVENT(name)                                                                                         \
    void MyGroupNotifications::name(const char* id, const char* text, const char* detailJson)                          \
    {                                                                                                                  \
        logFirst(_tag, #name, id);                                                                                     \
        postTTT(#name, &TavricEvents_t::name, id, text, detailJson);                                                   \
    }

TAVRIC_TT_EVENT(MyGroupNotifications, onGroupCreated)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupCreateFailed)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupDeleted)
TAVRIC_CONNECTION_EVENT(onGroupConnected)
TAVRIC_CONNECTION_EVENT(onGroupConnectFailed)
TAVRIC_CONNECTION_EVENT(onGroupDisconnected)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupJoined)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupJoinFailed)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupLeft)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupTxStarted)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupTxEnded)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupTxFailed)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupTxUsurpedByPriority)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupMaxTxTimeExceeded)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupRxStarted)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupRxEnded)
TAVRIC_TTT_EVENT(onGroupRxSpeakersChanged)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupRxMuted)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupRxUnmuted)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupTxMuted)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupTxUnmuted)
TAVRIC_TTT_EVENT(onGroupNodeDiscovered)
TAVRIC_TTT_EVENT(onGroupNodeRediscovered)
TAVRIC_TTT_EVENT(onGroupNodeUndiscovered)
TAVRIC_TTT_EVENT(onGroupAssetDiscovered)
TAVRIC_TTT_EVENT(onGroupAssetRediscovered)
TAVRIC_TTT_EVENT(onGroupAssetUndiscovered)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupBlobSent)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupBlobSendFailed)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupRtpSent)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupRtpSendFailed)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupRawSent)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupRawSendFailed)
TAVRIC_TTT_EVENT(onGroupTimelineEventStarted)
TAVRIC_TTT_EVENT(onGroupTimelineEventUpdated)
TAVRIC_TTT_EVENT(onGroupTimelineEventEnded)
TAVRIC_TTT_EVENT(onGroupTimelineReport)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupTimelineReportFailed)
TAVRIC_TTT_EVENT(onGroupTimelineGroomed)
TAVRIC_TTT_EVENT(onGroupHealthReport)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupHealthReportFailed)
TAVRIC_TTT_EVENT(onGroupStatsReport)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupStatsReportFailed)
TAVRIC_TTT_EVENT(onGroupRxDtmf)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupReconfigured)
TAVRIC_TT_EVENT(MyGroupNotifications, onGroupReconfigurationFailed)

void MyGroupNotifications::onGroupMembershipCountChanged(const char* id, size_t count, const char* detailJson)
{
    TAVRIC_LOGD(_tag, "onGroupMembershipCountChanged '%s', count=%zu", id != nullptr ? id : "", count);
    post("onGroupMembershipCountChanged", [i = own(id), count, d = own(detailJson)] {
        notifyConsumer(&TavricEvents_t::onGroupMembershipCountChanged, "onGroupMembershipCountChanged", i.c_str(),
                       count, d.c_str());
    });
}

void MyGroupNotifications::onGroupRxVolumeChanged(const char* id, int left, int right, const char* detailJson)
{
    logFirst(_tag, "onGroupRxVolumeChanged", id);
    post("onGroupRxVolumeChanged", [i = own(id), left, right, d = own(detailJson)] {
        // The table carries 16 bits: the low half, read as signed.
        notifyConsumer(&TavricEvents_t::onGroupRxVolumeChanged, "onGroupRxVolumeChanged", i.c_str(),
                       static_cast<int16_t>(static_cast<uint16_t>(left)),
                       static_cast<int16_t>(static_cast<uint16_t>(right)), d.c_str());
    });
}

void MyGroupNotifications::onGroupBlobReceived(const char* id, const char* blobInfoJson, const uint8_t* bytes,
                                               size_t size, const char* detailJson)
{
    logBytes(_tag, "onGroupBlobReceived", id, size);
    post("onGroupBlobReceived", [i = own(id), info = own(blobInfoJson),
                                 copy = std::make_shared<const OwnedBytes>(bytes, size, false), d = own(detailJson)] {
        notifyConsumer(&TavricEvents_t::onGroupBlobReceived, "onGroupBlobReceived", i.c_str(), info.c_str(),
                       copy->data(), copy->size(), d.c_str());
    });
}

void MyGroupNotifications::onGroupRtpReceived(const char* id, const char* rtpHeaderJson, const uint8_t* bytes,
                                              size_t size, const char* detailJson)
{
    logBytes(_tag, "onGroupRtpReceived", id, size);
    post("onGroupRtpReceived", [i = own(id), header = own(rtpHeaderJson),
                                copy = std::make_shared<const OwnedBytes>(bytes, size, false), d = own(detailJson)] {
        notifyConsumer(&TavricEvents_t::onGroupRtpReceived, "onGroupRtpReceived", i.c_str(), header.c_str(),
                       copy->data(), copy->size(), d.c_str());
    });
}

void MyGroupNotifications::onGroupRawReceived(const char* id, const uint8_t* bytes, size_t size, const char* detailJson)
{
    logBytes(_tag, "onGroupRawReceived", id, size);
    post("onGroupRawReceived",
         [i = own(id), copy = std::make_shared<const OwnedBytes>(bytes, size, true), d = own(detailJson)] {
             notifyConsumer(&TavricEvents_t::onGroupRawReceived, "onGroupRawReceived", i.c_str(), copy->data(),
                            copy->size(), d.c_str());
         });
}

TAVRIC_TT_EVENT(MyBridgeNotifications, onBridgeCreated)
TAVRIC_TT_EVENT(MyBridgeNotifications, onBridgeCreateFailed)
TAVRIC_TT_EVENT(MyBridgeNotifications, onBridgeDeleted)

TAVRIC_TT_EVENT(MyNexhubNotifications, onNhLeafConnecting)
TAVRIC_TT_EVENT(MyNexhubNotifications, onNhLeafPausingConnectionAttempt)
TAVRIC_TT_EVENT(MyNexhubNotifications, onNhLeafConnected)
TAVRIC_TT_EVENT(MyNexhubNotifications, onNhLeafDisconnected)

void MyNexhubNotifications::onNhLeafRoundtripReport(const char* host, uint32_t rtMs, uint32_t rating,
                                                    const char* detailJson)
{
    logFirst(_tag, "onNhLeafRoundtripReport", host);
    post("onNhLeafRoundtripReport", [h = own(host), rtMs, rating, d = own(detailJson)] {
        notifyConsumer(&TavricEvents_t::onNhLeafRoundtripReport, "onNhLeafRoundtripReport", h.c_str(), rtMs, rating,
                       d.c_str());
    });
}
