#pragma once

// Datagrams and a recording listener for the discovery tests.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "shared/discovery/IDiscoveryListener.h"
#include "shared/memory/BufferPool.h"
#include "shared/memory/ReferencedBuffer.h"

namespace DiscoveryTest
{
    // A GV1 announcement: 13 bytes of DNS header, the labels, filler to offset 46, then the fields.
    inline std::vector<uint8_t> cistechDatagram(const char* name, const char* address, const char* port)
    {
        const uint8_t labels[] = {'g', 'v', '1', 5,   '_', 'r', 'o', 'i', 'p', 4,
                                  '_', 't', 'c', 'p', 5,   'l', 'o', 'c', 'a', 'l'};
        // Written in place: GCC 12 at -O2 takes an insert behind the header for an overflow.
        std::vector<uint8_t> d(46, 0x01);
        std::fill(d.begin(), d.begin() + 13, 0);
        std::copy(std::begin(labels), std::end(labels), d.begin() + 13);
        for (const char* field : {name, address, port})
        {
            d.insert(d.end(), field, field + std::strlen(field));
            d.push_back(field == port ? 0x00 : 0x22);
        }
        return d;
    }

    // A received datagram as the UDP receiver hands it over: the bytes, and the sender after them.
    inline ReferencePtr<ReferencedBuffer> datagramFrom(BufferPool& pool, const std::vector<uint8_t>& bytes,
                                                       const char* senderIpv4)
    {
        ReferencePtr<ReferencedBuffer> buffer = pool.allocate(bytes.data(), bytes.size());
        if (senderIpv4 != nullptr)
        {
            sockaddr_storage sender{};
            auto* in = reinterpret_cast<sockaddr_in*>(&sender);
            in->sin_family = AF_INET;
            in->sin_port = htons(1900);
            inet_pton(AF_INET, senderIpv4, &in->sin_addr);
            unsigned char block[128] = {};
            std::memcpy(block, &sender, sizeof(sender) < sizeof(block) ? sizeof(sender) : sizeof(block));
            buffer->metadata.length = 0;
            buffer->metadata.append(block, sizeof(block));
        }
        return buffer;
    }

    // A service as the host reports it: a Zelmar core device, or a Dirorezurur gateway, whose
    // fetch cannot begin (its host holds a space), so that its documents come only as a test
    // hands them over.
    inline std::string unreachableService(const std::string& id, bool gateway = false)
    {
        return std::string(R"({"id":")") + id + R"(","type":")" + (gateway ? "_dedozuvi._tcp" : "_zqvzelmarcore._tcp") +
               R"(","name":"test","uri":"/cfg","address":{"address":"unreachable )" + id + R"(","port":80}})";
    }

    inline std::vector<uint8_t> bytesOf(const std::string& text)
    {
        return std::vector<uint8_t>(text.begin(), text.end());
    }

    // Every listener call as "<operation> <id>".
    class RecordingListener : public IDiscoveryListener
    {
    public:
        void onAssetDiscovered(const char* id, const char* json) override { add("assetDiscovered", id, json); }
        void onAssetRediscovered(const char* id, const char* json) override { add("assetRediscovered", id, json); }
        void onAssetUndiscovered(const char* id, const char* json) override { add("assetUndiscovered", id, json); }
        void onGroupDiscovered(const char* id, const char* json) override { add("groupDiscovered", id, json); }
        void onGroupRediscovered(const char* id, const char* json) override { add("groupRediscovered", id, json); }
        void onGroupUndiscovered(const char* id, const char* json) override { add("groupUndiscovered", id, json); }
        std::vector<std::string> takeEvents()
        {
            std::lock_guard<std::mutex> guard(_lock);
            jsons.clear();
            return std::exchange(events, {});
        }
        std::vector<std::string> jsonOf(const std::string& event)
        {
            std::lock_guard<std::mutex> guard(_lock);
            std::vector<std::string> found;
            for (size_t i = 0; i < events.size(); ++i)
                if (events[i] == event)
                    found.push_back(jsons[i]);
            return found;
        }
        size_t countOf(const std::string& prefix)
        {
            std::lock_guard<std::mutex> guard(_lock);
            return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const std::string& e) {
                return e.rfind(prefix, 0) == 0;
            }));
        }

        // Read by the test's thread once the manager's documents are in (waitForDocuments).
        std::vector<std::string> events;
        std::vector<std::string> jsons;

    private:
        void add(const char* what, const char* id, const char* json)
        {
            std::lock_guard<std::mutex> guard(_lock);
            events.push_back(std::string(what) + " " + id);
            jsons.push_back(json);
        }
        std::mutex _lock;
    };
}
