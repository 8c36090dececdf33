// A discovery manager through a whole conversation with the LAN's devices: SSDP notices of four
// devices (versions that stay, rise or fall), their documents (built from the input, or raw
// input text) handed over while others wait to be read, departures and housekeeping, then the
// manager's stop. The manager is stopped from the start, so notices fetch nothing and the
// documents come only as the input hands them over; tables are small, so their bounds are met.
//
// Each step of the input is one byte of operation and a few of arguments:
//   0 notice (device, version)       1 document of talk groups (device, count, ids)
//   2 a raw document (device, length) 3 departure of a device's talk groups (device)
//   4 housekeeping                   5 wait until the documents handed over are in
// Checks: the listener never hears an asset discovered twice, or undiscovered, without the other
// between; once the documents are in, what it holds is the table, and (without raw documents)
// only talk groups that some known device's latest document named; after the stop it holds
// nothing.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "shared/discovery/DiscoveryManager.h"
#include "shared/discovery/DiscoveryProcessState.h"
#include "shared/discovery/IDiscoveryListener.h"
#include "shared/memory/BufferPool.h"
#include "shared/memory/ReferencedBuffer.h"

namespace
{
    // As many as the services whose documents may wait: none is dropped, so the model holds.
    constexpr int kDevices = 4;

    class Listener : public IDiscoveryListener
    {
    public:
        void onAssetDiscovered(const char* id, const char*) override
        {
            std::lock_guard<std::mutex> guard(lock);
            FUZZ_CHECK(held.insert(id).second);
        }
        void onAssetRediscovered(const char* id, const char*) override
        {
            std::lock_guard<std::mutex> guard(lock);
            FUZZ_CHECK(held.count(id) == 1);
        }
        void onAssetUndiscovered(const char* id, const char*) override
        {
            std::lock_guard<std::mutex> guard(lock);
            FUZZ_CHECK(held.erase(id) == 1);
        }
        void onGroupDiscovered(const char*, const char*) override {}
        void onGroupRediscovered(const char*, const char*) override {}
        void onGroupUndiscovered(const char*, const char*) override {}

        std::mutex lock;
        std::set<std::string> held;
    };

    class Input
    {
    public:
        Input(const uint8_t* data, size_t size) : _data(data), _size(size) {}
        bool empty() const { return _at >= _size; }
        uint8_t next() { return _at < _size ? _data[_at++] : 0; }
        std::string text(size_t length)
        {
            const size_t n = std::min(length, _size - std::min(_at, _size));
            std::string taken(reinterpret_cast<const char*>(_data + _at), n);
            _at += n;
            return taken;
        }

    private:
        const uint8_t* _data;
        size_t _size;
        size_t _at = 0;
    };

    std::string deviceId(int device) { return "DEV-" + std::to_string(device); }

    std::string notice(int device, int version)
    {
        return "NOTIFY * HTTP/1.1\r\nX-ZELMAR-ID: " + deviceId(device) + "\r\nX-ZELMAR-CV: " + std::to_string(version) +
               "\r\nLOCATION: http://127.0.0.1:9/cfg\r\nCACHE-CONTROL: max-age=60\r\n\r\n";
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    Listener listener;
    DiscoveryProcessState state;
    BufferPool pool;
    {
        ConfigurationObjects::DiscoveryConfiguration configuration;
        configuration.maxDocumentAssets = 6;
        configuration.maxDocumentTalkGroups = 5;
        configuration.maxServices = 3;
        auto manager = makeReferenced<DiscoveryManager>();
        manager->setDiscoveryListener(&listener);
        manager->setDiscoveryState(&state);
        manager->configure(&configuration);

        // What the model expects: each known device's version and the talk groups of its latest
        // document, or none once it left or its talk groups departed.
        std::map<int, int> versions;
        std::map<int, std::set<std::string>> latest;
        bool raw = false;
        auto settle = [&] {
            manager->waitForDocuments();
            std::lock_guard<std::mutex> guard(listener.lock);
            FUZZ_CHECK(listener.held.size() == manager->getAssetCount());
            if (raw)
                return;
            std::set<std::string> named;
            for (const auto& [device, ids] : latest)
                named.insert(ids.begin(), ids.end());
            for (const std::string& id : listener.held)
                FUZZ_CHECK(named.count(id) == 1);
        };

        Input input(data, size);
        for (int step = 0; step < 64 && !input.empty(); ++step)
        {
            const int device = input.next() % kDevices;
            switch (input.next() % 6)
            {
            case 0:
            {
                const int version = 1 + input.next() % 4;
                const std::string text = notice(device, version);
                const std::vector<uint8_t> bytes(text.begin(), text.end());
                manager->processSsdpPacket(pool.allocate(bytes.data(), bytes.size()).get());
                const bool known = versions.count(device) == 1;
                if (!known && versions.size() >= 3)
                    break;
                if (!known || version > versions[device])
                {
                    // A higher version takes the device's talk groups away until its next document.
                    versions[device] = version;
                    latest[device].clear();
                }
                break;
            }
            case 1:
            {
                std::set<std::string> ids;
                std::string doc = R"({"thingInfo":{"id":"x"},"talkGroups":[)";
                const int count = input.next() % 8;
                for (int i = 0; i < count; ++i)
                {
                    const std::string id = "tg" + std::to_string(input.next() % 10);
                    doc += (i > 0 ? "," : "") + std::string(R"({"type":1,"id":")") + id + R"("})";
                    ids.insert(id);
                }
                doc += "]}";
                manager->processZelmarConfiguration(deviceId(device).c_str(), true, doc.c_str());
                if (versions.count(device) == 1 && count > 0)
                    latest[device] = ids;
                break;
            }
            case 2:
                raw = true;
                manager->processZelmarConfiguration(deviceId(device).c_str(), true, input.text(input.next()).c_str());
                break;
            case 3:
                // As the host's report of a departure would: after what was handed over before it.
                manager->waitForDocuments();
                manager->removeAssetsForService(deviceId(device).c_str());
                latest[device].clear();
                break;
            case 4:
                manager->performHousekeeping();
                break;
            default:
                settle();
            }
        }
        settle();
        manager->stop();
        std::lock_guard<std::mutex> guard(listener.lock);
        FUZZ_CHECK(listener.held.empty());
        manager->setDiscoveryListener(nullptr);
    }
    return 0;
}
