/*
 * Turns the callbacks a link makes into lists that a test can query. Each recorder appends under
 * its own mutex and hands out copies or counts, so the test thread can read while another thread
 * reports. Nothing signals a waiting test: it polls such a query through eventually until the
 * query holds or time runs out. The functions at the end build the relay entries, clusters and
 * packets that tests pass to a link.
 */
#pragma once

// Recorders of what a relay link reports, and the relay entries tests connect with.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "RelayCertificates.h"
#include "nhleaf/ILeafNotifications.h"
#include "nhleaf/IStreamNotifications.h"
#include "nhleaf/Leaf.h"

namespace RelayTest
{

    // Waits, bounded, for a condition that another thread makes true.
    inline bool eventually(const std::function<bool()>& condition, int timeoutMs = 20000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition())
        {
            // The limit is looked at only after the condition has failed, so even a timeout of 0
            // tries it once. A condition that blocks can overrun the limit.
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Keeps link events in order of arrival, with the time each was recorded. The list grows until
    // clear(), so counts include what happened before the test began to look.
    class LinkEvents : public ILeafNotifications
    {
    public:
        struct Event
        {
            std::string kind;
            nlohmann::json detail; // the inner object
            std::chrono::steady_clock::time_point at;
            // An event without a reason reads as 0, so asking for reason 0 matches those events
            // too.
            int reason() const { return detail.value("reason", 0); }
        };

        void onLeafConnecting(Leaf*, void*, const nlohmann::json* detail) override { add("connecting", detail); }
        void onLeafPausingConnectionAttempt(Leaf*, void*, const nlohmann::json* detail) override
        {
            add("pausing", detail);
        }
        void onLeafConnected(Leaf*, void*, const nlohmann::json* detail) override { add("connected", detail); }
        void onLeafDisconnected(Leaf*, void*, const nlohmann::json* detail) override { add("disconnected", detail); }
        void onLeafRoundtripReport(Leaf*, void*, const nlohmann::json* detail) override { add("roundtrip", detail); }

        std::vector<Event> events()
        {
            std::lock_guard<std::mutex> guard(_lock);
            return _events;
        }
        // A negative reason matches every reason. The loop runs over the copy that events()
        // returns; taking _lock here as well would deadlock, because events() locks it and
        // std::mutex is not recursive.
        size_t count(const std::string& kind, int reason = -1)
        {
            size_t found = 0;
            for (const Event& event : events())
                found += event.kind == kind && (reason < 0 || event.reason() == reason) ? 1 : 0;
            return found;
        }
        // Events already recorded satisfy the wait at once. To wait for a second connection, pass
        // atLeast 2 or call clear() before causing it.
        bool waitFor(const std::string& kind, int reason = -1, size_t atLeast = 1, int timeoutMs = 20000)
        {
            return eventually([&] { return count(kind, reason) >= atLeast; }, timeoutMs);
        }
        // The last event of the kind (an empty event when none).
        Event last(const std::string& kind)
        {
            Event found;
            for (const Event& event : events())
                if (event.kind == kind)
                    found = event;
            return found;
        }
        void clear()
        {
            std::lock_guard<std::mutex> guard(_lock);
            _events.clear();
        }

    private:
        void add(const char* kind, const nlohmann::json* detail)
        {
            std::lock_guard<std::mutex> guard(_lock);
            // The inner object is copied, so the event does not depend on the caller's JSON
            // afterwards. The detail must not be null, and at() throws when the wrapping key is
            // absent.
            _events.push_back({kind, detail->at("nexhubConnectionDetail"), std::chrono::steady_clock::now()});
        }

        std::mutex _lock;
        std::vector<Event> _events;
    };

    // Records stream callbacks in three separate lists: order is kept within a list, but nothing
    // tells whether a blob came before a disconnection.
    class StreamEvents : public IStreamNotifications
    {
    public:
        void onStreamConnected(Leaf*, uint16_t clientToken) override
        {
            std::lock_guard<std::mutex> guard(_lock);
            connected.push_back(clientToken);
        }
        void onStreamDisconnected(Leaf*, uint16_t clientToken, DisconnectedReason_t reason) override
        {
            std::lock_guard<std::mutex> guard(_lock);
            disconnected.emplace_back(clientToken, reason);
        }
        void onStreamBlobReceived(Leaf*, uint16_t clientToken, uint8_t* data, size_t length) override
        {
            std::lock_guard<std::mutex> guard(_lock);
            // The bytes are copied with their explicit length, so zero bytes inside a blob survive
            // and the buffer is not needed after the callback.
            blobs.emplace_back(clientToken, std::string(reinterpret_cast<char*>(data), length));
        }

        size_t connectedCount()
        {
            std::lock_guard<std::mutex> guard(_lock);
            return connected.size();
        }
        size_t disconnectedCount(int reason)
        {
            std::lock_guard<std::mutex> guard(_lock);
            size_t found = 0;
            for (const auto& [token, why] : disconnected)
                found += why == reason ? 1 : 0;
            return found;
        }
        size_t blobCount()
        {
            std::lock_guard<std::mutex> guard(_lock);
            return blobs.size();
        }
        // Returns a copy, so the test can walk through it without holding the lock while more
        // blobs arrive.
        std::vector<std::pair<uint16_t, std::string>> blobsSoFar()
        {
            std::lock_guard<std::mutex> guard(_lock);
            return blobs;
        }
        std::vector<std::pair<uint16_t, int>> disconnectionsSoFar()
        {
            std::lock_guard<std::mutex> guard(_lock);
            return disconnected;
        }

    private:
        std::mutex _lock;
        std::vector<uint16_t> connected;
        // Reasons are stored as int, so tests can compare them with plain numbers.
        std::vector<std::pair<uint16_t, int>> disconnected;
        std::vector<std::pair<uint16_t, std::string>> blobs;
    };

    // An entry for the test relay: the link's client certificate from the test CA, the relay
    // checked against that CA (by name, too).
    inline ConfigurationObjects::Nexhub relayEntry(const std::string& host, int port,
                                                   ConfigurationObjects::Nexhub::Protocol_t protocol)
    {
        const Certificates& certificates = Certificates::shared();
        ConfigurationObjects::Nexhub entry;
        entry.host.address = host;
        entry.host.port = port;
        entry.protocol = protocol;
        entry.certificate = certificates.client.certificatePem;
        entry.certificateKey = certificates.client.keyPem;
        entry.verifyPeer = true;
        entry.caCertificates = {certificates.ca.certificatePem};
        // A test that needs another limit changes the returned entry before making the cluster, as
        // the silent upgrade test does with 1 second.
        entry.connectionTimeoutSecs = 2;
        entry.transactionTimeoutMs = 3000;
        return entry;
    }

    // Entries are tried by a link as part of one cluster; the vector is taken by value and moved,
    // so a caller can pass a braced list of one entry.
    inline ConfigurationObjects::NexhubCluster clusterOf(std::vector<ConfigurationObjects::Nexhub> entries,
                                                         int rolloverSecs = 10)
    {
        ConfigurationObjects::NexhubCluster cluster;
        cluster.nexhubs = std::move(entries);
        cluster.rolloverSecs = rolloverSecs;
        return cluster;
    }

    // A packet for sendStreamBlob.
    inline ReferencePtr<ReferencedBuffer> packetOf(BufferPool& pool, const std::string& text)
    {
        return pool.allocate(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }

}
