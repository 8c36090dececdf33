#pragma once

// The semaphore protocol's messages as they travel in group blobs: the keys, the requests a node
// sends and the descriptor the service answers with. The service, the demo node, the tests and
// the benchmarks all speak through this one header.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace SemaphoreMessage
{
    // Blob payload type of every message, and the RTP payload type of descriptors.
    constexpr uint32_t kBlobPayloadType = 2;
    constexpr int kDescriptorRtpPayloadType = 66;

    constexpr const char* kRoot = "tvsem";
    constexpr const char* kType = "ty";
    constexpr const char* kId = "i";
    constexpr const char* kToken = "t";
    constexpr const char* kMaxOwners = "x";
    constexpr const char* kStamp = "ts";
    constexpr const char* kExpiry = "es";
    constexpr const char* kPriority = "p";
    constexpr const char* kRefreshMs = "r";
    constexpr const char* kUserValue = "us";
    constexpr const char* kWaiting = "w";
    constexpr const char* kOwners = "o";
    constexpr const char* kOwnerUntil = "u";

    enum Type : int32_t
    {
        descriptor = 0,
        acquire = 1,
        release = 2,
        query = 3,
    };

    struct Acquire
    {
        std::string id;
        std::string token;
        uint16_t maxOwners = 1;
        uint64_t ts = 0;         // the sender's clock
        uint64_t lifetimeMs = 0; // "es" is ts + lifetimeMs
        int32_t priority = 0;
        int32_t refreshMs = 0;
        int32_t userValue = 0;
    };

    inline nlohmann::json acquireMessage(const Acquire& a)
    {
        return {{kRoot,
                 {{kType, acquire},
                  {kId, a.id},
                  {kToken, a.token},
                  {kMaxOwners, a.maxOwners},
                  {kStamp, a.ts},
                  {kExpiry, a.ts + a.lifetimeMs},
                  {kPriority, a.priority},
                  {kRefreshMs, a.refreshMs},
                  {kUserValue, a.userValue}}}};
    }

    inline nlohmann::json releaseMessage(const std::string& id, const std::string& token)
    {
        return {{kRoot, {{kType, release}, {kId, id}, {kToken, token}}}};
    }

    inline nlohmann::json queryMessage() { return {{kRoot, {{kType, query}}}}; }

    struct Owner
    {
        std::string token;
        uint64_t untilMs = 0; // on the service's clock, like `ts`
    };

    struct Descriptor
    {
        std::string id;
        uint64_t ts = 0;
        uint64_t maxOwners = 0;
        uint64_t waiting = 0;
        std::vector<Owner> owners;
    };

    // A descriptor read from a message; empty for requests and for anything unreadable.
    inline std::optional<Descriptor> readDescriptor(const nlohmann::json& message)
    {
        if (!message.is_object() || !message.contains(kRoot) || !message[kRoot].is_object())
            return std::nullopt;
        const nlohmann::json& body = message[kRoot];
        const auto type = body.find(kType);
        if (type == body.end() || !type->is_number_integer() || type->get<int64_t>() != descriptor)
            return std::nullopt;
        const auto number = [&](const char* key) {
            const auto it = body.find(key);
            return it != body.end() && it->is_number_unsigned() ? it->get<uint64_t>() : uint64_t{0};
        };
        Descriptor d;
        const auto id = body.find(kId);
        d.id = id != body.end() && id->is_string() ? id->get<std::string>() : std::string();
        d.ts = number(kStamp);
        d.maxOwners = number(kMaxOwners);
        d.waiting = number(kWaiting);
        const auto owners = body.find(kOwners);
        if (owners != body.end() && owners->is_array())
        {
            for (const nlohmann::json& o : *owners)
            {
                if (!o.is_object())
                    continue;
                Owner owner;
                const auto token = o.find(kToken);
                const auto until = o.find(kOwnerUntil);
                owner.token = token != o.end() && token->is_string() ? token->get<std::string>() : std::string();
                owner.untilMs = until != o.end() && until->is_number_unsigned() ? until->get<uint64_t>() : 0;
                d.owners.push_back(std::move(owner));
            }
        }
        return d;
    }
} // namespace SemaphoreMessage
