#pragma once

// Fills a running engine's discovery tables the way peers do, through the entry points the
// receivers and fetches use, and measures the heap that costs. Shared by the engine's tests and
// the discovery memory benchmark.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// GCC's runtime exports it without shipping the header.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
#define TAVRIC_HEAP_COUNT_OF_SANITIZER 1
#endif

#include "configuration/policy/DiscoveryConfiguration.h"
#include "shared/discovery/DiscoveryManager.h"
#include "shared/discovery/DiscoveryTestSupport.h"
#include "shared/discovery/SapAnnouncement.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/events/EngineNotifications.h"

namespace DiscoveryFill
{
    // Bytes the process holds allocated: the sanitizer allocator's count, or, where `glibcOneArena`
    // says that glibc keeps every allocation in its main arena (M_ARENA_MAX 1 set before any
    // thread), what that arena and its mapped chunks hold. Nothing where neither is at hand.
    inline std::optional<size_t> heapBytes(bool glibcOneArena = false)
    {
#ifdef TAVRIC_HEAP_COUNT_OF_SANITIZER
        (void)glibcOneArena;
        return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
        if (!glibcOneArena)
            return std::nullopt;
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
#else
        (void)glibcOneArena;
        return std::nullopt;
#endif
    }

    // Lets everything the entries queued run: the documents read, then each hop (reader, asset
    // reports, group creation) that queues the next behind what is already waiting.
    inline void settle(Engine& engine)
    {
        if (DiscoveryManager* manager = EngineTestAccess::discoveryManager(engine))
            manager->waitForDocuments();
        EngineTestAccess::flush(engine);
        EngineTestAccess::settleAssets(engine);
    }

    // Entries go in batches, each run through before the next, as announcements arrive over time
    // rather than thousands in one queue.
    constexpr int kBatch = 32;

    // The host reports a device (or a gateway) of its own once: its documents then come only as
    // the fill hands them over.
    inline void reportUnreachable(Engine& engine, const std::string& serviceId, bool gateway)
    {
        engine.platformServiceDiscovered(serviceId.c_str(), DiscoveryTest::unreachableService(serviceId, gateway).c_str());
        EngineTestAccess::flush(engine);
    }

    // A Zelmar device's SSDP notice as the receivers hand it over, sent from 127.0.0.1, which its
    // location names.
    inline void announceDevice(Engine& engine, const std::string& id, uint64_t version, const std::string& location,
                               int maxAgeSecs)
    {
        const std::string text = "NOTIFY * HTTP/1.1\r\nX-ZELMAR-ID: " + id + "\r\nX-ZELMAR-CV: " +
                                 std::to_string(version) + "\r\nLOCATION: " + location +
                                 "\r\nCACHE-CONTROL: max-age=" + std::to_string(maxAgeSecs) + "\r\n\r\n";
        DiscoveryManager* manager = EngineTestAccess::discoveryManager(engine);
        BufferPool senders;
        const std::vector<uint8_t> datagram(text.begin(), text.end());
        const auto received = DiscoveryTest::datagramFrom(senders, datagram, "127.0.0.1");
        ReferencePtr<ReferencedBuffer> buffer =
            manager->onPacketReceiverAllocateReferencedBuffer(DiscoveryManager::ctxSsdp, datagram.data(), datagram.size());
        buffer->metadata.append(received->metadata.data, received->metadata.length);
        manager->onPacketReceived(DiscoveryManager::ctxSsdp, std::move(buffer));
    }

    // A subscriber that takes every group event and does nothing with it.
    class IgnoredGroupEvents : public IGroupNotifications
    {
    public:
#define TAVRIC_IGNORE_EVENT(shape, name)                                                                               \
    void name(TAVRIC_EVENT_PARAMS_##shape) override { ignore(TAVRIC_EVENT_ARGS_##shape); }
        TAVRIC_GROUP_EVENTS(TAVRIC_IGNORE_EVENT)
#undef TAVRIC_IGNORE_EVENT

    private:
        template <typename... Arguments>
        static void ignore(const Arguments&...)
        {
        }
    };

    // What the application heard of discovered assets: how often each was discovered and
    // undiscovered, and how often one was discovered twice, or undiscovered, without the other
    // between. Nothing else is kept, so that its own heap stays small.
    class AssetTally : public IgnoredGroupEvents
    {
    public:
        void onGroupAssetDiscovered(const char* id, const char*, const char*) override { count(id, true); }
        void onGroupAssetUndiscovered(const char* id, const char*, const char*) override { count(id, false); }

        size_t discovered()
        {
            std::lock_guard<std::mutex> guard(_lock);
            return _discovered;
        }
        size_t undiscovered()
        {
            std::lock_guard<std::mutex> guard(_lock);
            return _undiscovered;
        }
        size_t unpaired()
        {
            std::lock_guard<std::mutex> guard(_lock);
            return _unpaired;
        }
        // Whether the application holds the asset now (heard discovered, not yet undiscovered).
        bool holds(const std::string& id)
        {
            std::lock_guard<std::mutex> guard(_lock);
            const auto it = _present.find(id);
            return it != _present.end() && it->second;
        }

    private:
        void count(const char* id, bool discovered)
        {
            std::lock_guard<std::mutex> guard(_lock);
            bool& present = _present[id];
            _unpaired += present == discovered ? 1 : 0;
            present = discovered;
            ++(discovered ? _discovered : _undiscovered);
        }

        std::mutex _lock;
        std::map<std::string, bool> _present;
        size_t _discovered = 0;
        size_t _undiscovered = 0;
        size_t _unpaired = 0;
    };

    // Cistech GV1 radio i: its own name and address, announced from one gateway.
    inline void announceRadios(Engine& engine, int first, int count)
    {
        DiscoveryManager* manager = EngineTestAccess::discoveryManager(engine);
        BufferPool senders;
        for (int i = first; i < first + count; ++i)
        {
            const std::string name = "Radio-" + std::to_string(i);
            const std::string address = "10.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
            const auto datagram = DiscoveryTest::cistechDatagram(name.c_str(), address.c_str(), "5000");
            // The sender's address rides in the buffer's metadata, as the receiver attaches it.
            const auto received = DiscoveryTest::datagramFrom(senders, datagram, "10.0.0.9");
            ReferencePtr<ReferencedBuffer> buffer = manager->onPacketReceiverAllocateReferencedBuffer(
                DiscoveryManager::ctxCistech, datagram.data(), datagram.size());
            buffer->metadata.append(received->metadata.data, received->metadata.length);
            manager->onPacketReceived(DiscoveryManager::ctxCistech, std::move(buffer));
            if ((i - first) % kBatch == kBatch - 1)
                settle(engine);
        }
        settle(engine);
    }

    // Takes the compact JSON of a talk group below to about 4040 bytes, near the 4096 an entry takes.
    constexpr size_t kLongestIdPadding = 1620;

    // Talk group i of a Zelmar device: an encrypted Opus group as a device document names it. An
    // id `idPadding` characters longer takes a group's JSON towards the most an entry takes.
    inline std::string zelmarTalkGroup(int i, size_t idPadding = 0)
    {
        char guid[40];
        std::snprintf(guid, sizeof(guid), "{5a1e0000-0000-4000-8000-%012d}", i);
        const std::string id = guid + std::string(idPadding, 'x');
        const std::string address = "239.10." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
        return std::string(R"({"type":1,"id":")") + id + R"(","name":"Talk group )" + std::to_string(i) +
               R"(","cryptoPassword":"7A3C0F62D9E14B58A6C2F07D93E1B4A56C8D0E2F4A6B8C0D2E4F6A8B0C2D4E6F",)" +
               R"("rx":{"address":")" + address + R"(","port":8000},"tx":{"address":")" + address +
               R"(","port":8000},"txAudio":{"encoder":25,"framingMs":20}})";
    }

    // Calls `each(chunk, from, count)` for the parts of first..first+count that fall in each
    // chunk of `size` entries: device i's document holds entries i*size onward.
    template <typename Each>
    void forEachChunk(int first, int count, int size, Each each)
    {
        for (int i = first; i < first + count;)
        {
            const int end = std::min(first + count, (i / size + 1) * size);
            each(i / size, i, end - i);
            i = end;
        }
    }

    // Device documents of `perDevice` talk groups each, as their fetches forward them; a device
    // whose groups are split over two calls forwards a document for each part.
    inline void forwardZelmarDocuments(Engine& engine, int first, int count, int perDevice, size_t idPadding = 0)
    {
        forEachChunk(first, count, perDevice, [&](int device, int from, int groups) {
            std::string doc = R"({"thingInfo":{"id":"zelmar-)" + std::to_string(device) + R"("},"talkGroups":[)";
            for (int i = from; i < from + groups; ++i)
                doc += (i == from ? "" : ",") + zelmarTalkGroup(i, idPadding);
            doc += "]}";
            // As if fetched from a device the host reports: no notice stands behind it.
            const std::string serviceId = "zelmar-" + std::to_string(device);
            DiscoveryManager* manager = EngineTestAccess::discoveryManager(engine);
            reportUnreachable(engine, serviceId, false);
            manager->processZelmarConfiguration(serviceId.c_str(), false, doc.c_str());
            settle(engine);
        });
    }

    // Voice channels first..first+count of Dirorezurur gateways of `perGateway` channels each,
    // every channel on an address of its own.
    inline void forwardDirorezururGateways(Engine& engine, int first, int count, int perGateway)
    {
        forEachChunk(first, count, perGateway, [&](int gateway, int from, int channels) {
            std::string tww = R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[)";
            std::string sides = "[";
            for (int i = from; i < from + channels; ++i)
            {
                const std::string name = "Gateway " + std::to_string(gateway) + " channel " + std::to_string(i);
                const std::string side = R"({"enabled":true,"address":"239.20.)" + std::to_string(i / 250) + "." +
                                         std::to_string(1 + i % 250) + R"(","port":9000})";
                const char* comma = i == from ? "" : ",";
                tww +=
                    std::string(comma) + R"({"name":")" + name + R"(","comsec_key":"K)" + std::to_string(i) + R"("})";
                sides += std::string(comma) + R"({"ingress":)" + side + R"(,"egress":)" + side + "}";
            }
            tww += "]}";
            sides += "]";
            const std::string serviceId = "gateway-" + std::to_string(gateway);
            reportUnreachable(engine, serviceId, true);
            EngineTestAccess::discoveryManager(engine)->processDirorezururConfiguration(serviceId.c_str(), tww.c_str(),
                                                                                        sides.c_str());
            settle(engine);
        });
    }

    // SAP adverts of groups first..first+count, `perNode` groups from each announcing node, signed
    // with the default key and spread over datagrams as the announcing node spreads them.
    inline void advertSapGroups(Engine& engine, int first, int count, int perNode)
    {
        DiscoveryManager* manager = EngineTestAccess::discoveryManager(engine);
        BufferPool senders;
        forEachChunk(first, count, perNode, [&](int node, int from, int groups) {
            std::vector<std::string> lines;
            for (int i = from; i < from + groups; ++i)
            {
                char id[40];
                std::snprintf(id, sizeof(id), "{5a900000-0000-4000-8000-%012d}", i);
                const std::string address = "239.30." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
                lines.push_back("a=tavricgroup:" + std::string(id) + " 1 " + address + " 7000");
            }
            char nodeId[40];
            std::snprintf(nodeId, sizeof(nodeId), "{0de00000-0000-4000-8000-%012d}", node);
            const auto datagrams = SapAnnouncement::buildDatagrams(
                lines, nodeId, "Tavric Engine", ConfigurationObjects::DiscoverySap().digestKey, "224.2.127.254", 4096);
            for (const auto& datagram : datagrams)
            {
                const auto received = DiscoveryTest::datagramFrom(senders, datagram, "10.0.0.2");
                ReferencePtr<ReferencedBuffer> buffer = manager->onPacketReceiverAllocateReferencedBuffer(
                    DiscoveryManager::ctxSap, datagram.data(), datagram.size());
                buffer->metadata.append(received->metadata.data, received->metadata.length);
                manager->onPacketReceived(DiscoveryManager::ctxSap, std::move(buffer));
                settle(engine);
            }
        });
    }
}
