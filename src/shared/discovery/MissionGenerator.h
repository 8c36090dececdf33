#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "configuration/policy/DiscoveryConfiguration.h"
#include "shared/base/SmartBuffer.h"

// Derives a mission document from a pass phrase, a certificate and its key: every node given the
// same inputs writes the same document but for its "created" and "execMs" values. Used for one
// request by one thread.
class MissionGenerator
{
public:
    static constexpr size_t kPoolLength = 16384;

    // Beyond these bounds the attempts could run without end; the caller gets "" instead. The
    // engine passes its policy's (discovery.maxMissionGroups and maxMissionAttempts).
    explicit MissionGenerator(int maxGroupCount = ConfigurationObjects::DiscoveryDefaults::MAX_MISSION_GROUPS,
                              int maxAttempts = ConfigurationObjects::DiscoveryDefaults::MAX_MISSION_ATTEMPTS);
    virtual ~MissionGenerator();
    MissionGenerator(const MissionGenerator&) = delete;
    MissionGenerator& operator=(const MissionGenerator&) = delete;

    // The mission as JSON indented by 3 spaces, or "" when it cannot be made.
    std::string generateMission(const char* passphrase, int groupCount, const char* relayHost, const char* missionName,
                                const char* certificate, const char* privateKey);

    void clearData();
    // Takes the bytes as the pool of a new attempt and forgets every earlier draw.
    void loadPool(const uint8_t* bytes, size_t length);
    bool hasContentBeenAllocatedBefore(SmartBuffer<unsigned char>* candidate) const;
    void generateRandomBytes(unsigned char* destination, size_t length);
    std::string generateGuid();
    std::string generatePassword();
    uint16_t generatePort();
    void generateNetworking(bool odd, nlohmann::json& group);
    void generateNhList(const char* relayHost, nlohmann::json& group) const;

    static uint16_t nextPort(uint16_t lastPort, bool odd);
    static std::string multicastAddress(const uint8_t bytes[3]);
    static std::string guidText(const uint8_t bytes[16]);

protected:
    // The 16384-byte pool of an attempt, derived from its key, the certificate and the private key.
    virtual bool derivePool(const std::string& poolKey, const char* certificate, const char* privateKey,
                            std::unique_ptr<uint8_t[]>& pool);

private:
    bool loadAttemptPool(const std::string& passphrase, uint64_t attempt, const char* certificate,
                         const char* privateKey);
    void buildAttempt(int groupCount, const char* relayHost, const std::string& name, nlohmann::json& root);
    static bool isUnique(const nlohmann::json& root);

    const int _maxGroupCount;
    const int _maxAttempts;
    std::unique_ptr<uint8_t[]> _pool;
    size_t _poolLength = 0;
    size_t _readPosition = 0;
    std::vector<std::unique_ptr<SmartBuffer<unsigned char>>> _drawn;
    uint16_t _lastPort = 0;
};
