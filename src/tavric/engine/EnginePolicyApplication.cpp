#include <algorithm>
#include <exception>
#include <functional>

#include "configuration/policy/RtpMapEntry.h"
#include "shared/base/Logger.h"
#include "shared/crypto/CertStore.h"
#include "shared/crypto/Crypto.h"
#include "shared/discovery/DiscoveryManager.h"
#include "shared/util/UtilsFiles.h"
#include "tavric/engine/Engine.h"

namespace
{
    constexpr const char* TAG = "Engine";
    constexpr const char* kCertStorePrefix = "@certstore://";

    // Raises a value at or below `floor` to `value`, with the error the policy reader expects.
    void clampUp(int32_t& field, int32_t atOrBelow, int32_t becomes, const char* message)
    {
        if (field <= atOrBelow)
        {
            field = becomes;
            TAVRIC_LOG_AT(ILogger::error, TAG, "%s", message);
        }
    }

    std::string substitutePlaceholders(const std::string& text, const std::string& nodeId)
    {
        return Utils::replaceEnvPlaceHolders(Utils::replaceString(text, "${node_id}", nodeId).c_str());
    }

    // Runs the call on the queue and waits for it; what it throws is thrown again here, so the
    // caller sees what it would if the call had run on its own thread.
    void runAndWait(TaskExecutor& queue, const char* name, const std::function<void()>& call)
    {
        std::exception_ptr failure;
        queue.submitAndWait(name, [&] {
            try
            {
                call();
            }
            catch (...)
            {
                failure = std::current_exception();
            }
        });
        if (failure)
        {
            std::rethrow_exception(failure);
        }
    }
}

void Engine::setUserIdentity(const char* identityJson)
{
    runAndWait(*_mainQueue, "setUserIdentity", [this, identityJson] { applyUserIdentity(identityJson); });
}

void Engine::applyUserIdentity(const char* identityJson)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    const std::string kept = _identity.nodeId;
    if (!_identity.deserialize(identityJson))
    {
        _identity.nodeId.clear();
        _identity.userId.clear();
        _identity.displayName.clear();
        _identity.avatar.clear();
        TAVRIC_LOG_AT(ILogger::error, TAG, "invalid user identity json configuration");
    }
    if (_identity.nodeId.empty())
    {
        _identity.nodeId = kept;
    }
    if (!Utils::nodeIdFromString(_identity.nodeId.c_str(), &_nodeId))
    {
        TAVRIC_LOG_AT(ILogger::error, TAG, "invalid user identity nodeId - not a GUID - resetting to '%s'",
                      kept.c_str());
        _identity.nodeId = kept;
        Utils::nodeIdFromString(_identity.nodeId.c_str(), &_nodeId);
    }
    if (_discoveryManager != nullptr)
    {
        _discoveryManager->setAdvertisedNodeId(_identity.nodeId.c_str());
    }
}

void Engine::checkAndDefaultTuningValue(const char* name, uint32_t* value, uint32_t whenValue, uint32_t defaultValue)
{
    if (*value == whenValue)
    {
        *value = defaultValue;
        TAVRIC_LOG_AT(ILogger::debug, TAG, "assigning default %u to %s", defaultValue, name);
    }
}

bool Engine::setPolicy(const char* policyJson)
{
    bool applied = false;
    runAndWait(*_mainQueue, "setPolicy", [&] { applied = applyPolicy(policyJson); });
    return applied;
}

bool Engine::applyPolicy(const char* policyJson)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    _host.logArguments("bool Engine::setPolicy(const char *)", "EnginePolicy", policyJson);
    if (!_policy.deserialize(policyJson))
    {
        TAVRIC_LOG_AT(ILogger::fatal, TAG, "setPolicy failed to deserialize!");
        return false;
    }

    auto& tuning = _policy.internals.tuning;
    checkAndDefaultTuningValue("maxPooledRtpMb", &tuning.maxPooledRtpMb, 0, 4);
    tuning.maxPooledRtpObjects = 0;
    checkAndDefaultTuningValue("maxActiveRtpObjects", &tuning.maxActiveRtpObjects, 0, 4096);
    checkAndDefaultTuningValue("maxPooledBlobMb", &tuning.maxPooledBlobMb, 0, 4);
    tuning.maxPooledBlobObjects = 0;
    checkAndDefaultTuningValue("maxActiveBlobObjects", &tuning.maxActiveBlobObjects, 0, 4096);
    checkAndDefaultTuningValue("maxPooledBufferMb", &tuning.maxPooledBufferMb, 0, 4);
    tuning.maxPooledBufferObjects = 0;
    checkAndDefaultTuningValue("maxActiveBufferObjects", &tuning.maxActiveBufferObjects, 0, 4096);

    auto& identity = _policy.security.certificate;
    if ((identity.certificate.empty() || identity.key.empty()) && _certStore != nullptr)
    {
        std::string id;
        if (_certStore->getIdOfElementWithTag("-enginedefault", id) && !id.empty())
        {
            identity.certificate = kCertStorePrefix + id;
            identity.key = kCertStorePrefix + id;
            TAVRIC_LOG_AT(ILogger::info, TAG, "using certstore identity with tag '%s' : '%s'", "-enginedefault",
                          id.c_str());
        }
    }
    if (identity.certificate.empty() || identity.key.empty())
    {
        TAVRIC_LOG_AT(ILogger::fatal, TAG, "no default identity certificate and/or key provided");
        return false;
    }
    TAVRIC_LOG_AT(ILogger::info, TAG, "default identity certificate:\n%s",
                  Crypto::getCertificateDescriptor(identity.certificate.c_str()).c_str());

    auto& cas = _policy.security.caCertificates;
    if (cas.empty() && _certStore != nullptr)
    {
        // An ordered set: ids come out in ascending text order.
        for (const std::string& id : _certStore->getSetOfIdsOfElementsWithTags({"-ca", "-cadefault"}))
        {
            cas.push_back(kCertStorePrefix + id);
            TAVRIC_LOG_AT(ILogger::info, TAG, "added CA certificate from certstore '%s'", id.c_str());
        }
    }
    for (const std::string& ca : cas)
    {
        TAVRIC_LOG_AT(ILogger::info, TAG, "ca certificate:\n%s", Crypto::getCertificateDescriptor(ca.c_str()).c_str());
    }

    auto& internals = _policy.internals;
    if (internals.nhConnectionTimeoutSecs < 1)
    {
        internals.nhConnectionTimeoutSecs = 5;
        TAVRIC_LOG_AT(ILogger::debug, TAG, "assigning default nhConnectionTimeoutSecs to %d seconds", 5);
    }
    if (internals.nhTransactionTimeoutMs < 1)
    {
        internals.nhTransactionTimeoutMs = 10000;
        TAVRIC_LOG_AT(ILogger::debug, TAG, "assigning default nhTransactionTimeoutMs to %d ms", 10000);
    }
    if (internals.stickyTidHangSecs < 1)
    {
        internals.stickyTidHangSecs = 10;
        TAVRIC_LOG_AT(ILogger::debug, TAG, "assigning default stickyTidHangSecs to %d seconds", 10);
    }

    auto& timelines = _policy.timelines;
    if (timelines.maxEventAgeSecs < 1)
    {
        timelines.maxEventAgeSecs = 2592000;
        TAVRIC_LOG_AT(ILogger::debug, TAG, "assigning default timeline event age to 30 days");
    }
    if (timelines.maxEvents < 1)
    {
        timelines.maxEvents = 1000;
    }
    if (timelines.groomingIntervalSecs < 1)
    {
        timelines.groomingIntervalSecs = 1800;
        TAVRIC_LOG_AT(ILogger::debug, TAG, "assigning default timeline grooming interval to 30 minutes");
    }
    if (timelines.security.certificate.empty() || timelines.security.key.empty())
    {
        TAVRIC_LOG_AT(ILogger::debug, TAG, "assigning default certificate for timeline signing");
        timelines.security.certificate = identity.certificate;
        timelines.security.key = identity.key;
    }
    TAVRIC_LOG_AT(ILogger::info, TAG, "timeline signing certificate:\n%s",
                  Crypto::getCertificateDescriptor(timelines.security.certificate.c_str()).c_str());

    auto& rtp = _policy.networking.rtpProfile;
    clampUp(rtp.jitterMinMs, 19, 20, "rtpJitterMinMs cannot be less than 20");
    clampUp(rtp.jitterMaxFactor, 0, 1, "rtpJitterMaxFactor cannot be less than 1");
    clampUp(rtp.jitterTrimPercentage, -1, 10, "rtpJitterTrimPercentage cannot be less than 0");
    clampUp(rtp.jitterUnderrunReductionThresholdMs, 1499, 1500,
            "rtpJitterUnderrunReductionThresholdMs cannot be less than 1500");
    clampUp(rtp.jitterUnderrunReductionAger, 0, 1, "rtpJitterUnderrunReductionAger cannot be less than 1");
    clampUp(rtp.latePacketSequenceRange, 0, 5, "rtpProfile.latePacketSequenceRange cannot be less than or equal to 0");
    // Below 20 becomes 20; 20 itself is already the smallest accepted value.
    clampUp(rtp.latePacketTimestampRangeMs, 19, 20, "rtpProfile.latePacketTimestampRangeMs cannot be less than 20");
    clampUp(rtp.inboundProcessorInactivityMs, 249, 250,
            "rtpProfile.inboundProcessorInactivityMs cannot be less than 250");

    auto& networking = _policy.networking;
    clampUp(networking.multicastRejoinSecs, 4, 5, "multicastRejoinSecs cannot be less than 5");
    clampUp(networking.nexhubRtTestIntervalMs, 4999, 5000, "nexhubRtTestIntervalMs cannot be less than 5000");

    auto& audio = _policy.audio;
    if (audio.internalRate != 8000 && audio.internalRate != 16000)
    {
        audio.internalRate = 16000;
    }
    if (audio.internalChannels != 1 && audio.internalChannels != 2)
    {
        audio.internalChannels = 2;
    }
    TAVRIC_LOG_AT(ILogger::info, TAG, "all audio set to rate of %dKhz %s", audio.internalRate / 1000,
                  audio.internalChannels == 2 ? "stereo" : "mono");

    setDataDirectoryAndDatabasePath();

    if (timelines.enabled)
    {
        if (timelines.storageRoot.empty())
        {
            timelines.storageRoot = _policy.dataDirectory + "/timelines";
        }
        timelines.storageRoot = substitutePlaceholders(timelines.storageRoot, _identity.nodeId);
        Utils::ensureDirectoryIsAvailable(timelines.storageRoot,
                                          (std::string("/") + kTavricReverseDomainId + "/engine/timelines").c_str());
        TAVRIC_LOG_AT(ILogger::info, TAG, "using '%s' as the timeline persistence root ",
                      timelines.storageRoot.c_str());
    }

    auto& udp = networking.nhUdpStreaming;
    if (udp.enabled)
    {
        if (udp.port < 0)
        {
            udp.port = 0;
            TAVRIC_LOG_AT(ILogger::warning, TAG, "invalid port for UDP streaming, defaulted to %d", udp.port);
        }
        if (udp.keepaliveIntervalSecs < 5 || udp.keepaliveIntervalSecs > 60)
        {
            udp.keepaliveIntervalSecs = 10;
            TAVRIC_LOG_AT(ILogger::warning, TAG, "invalid kepalive time for UDP streaming, defaulted to %d",
                          udp.keepaliveIntervalSecs);
        }
        if (udp.ttl < 1 || udp.ttl > 255)
        {
            udp.ttl = 64;
            TAVRIC_LOG_AT(ILogger::warning, TAG, "invalid TTL for UDP streaming, defaulted to %d", udp.ttl);
        }
    }

    _maxTxSecs = internals.maxTxSecs;
    _maxRxSecs = 0;

    if (_policy.rtpMap.empty())
    {
        nlohmann::json::parse(ConfigurationObjects::DEFAULT_RTP_MAP_JSON).get_to(_policy.rtpMap);
    }
    _payloadManager.applyPolicy(_policy);
    return true;
}

void Engine::setDataDirectoryAndDatabasePath()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    std::string& directory = _policy.dataDirectory;
    directory = substitutePlaceholders(directory, _identity.nodeId);
    Utils::ensureDirectoryIsAvailable(directory, (std::string("/") + kTavricReverseDomainId + "/engine").c_str());
    TAVRIC_LOG_AT(ILogger::info, TAG, "using '%s' as the engine root data directory", directory.c_str());

    const auto& database = _policy.database;
    switch (database.type)
    {
    case ConfigurationObjects::EnginePolicyDatabase::dbtPagedMemory:
        _database.setLocation(EngineDatabase::kPagedMemoryLocation);
        break;
    case ConfigurationObjects::EnginePolicyDatabase::dbtFixedFile:
    {
        std::string name = database.fixedFileName.empty() ? "tavric-engine.sqlite" : database.fixedFileName;
        if (name.find('/') == std::string::npos && name.find('\\') == std::string::npos)
        {
            name = directory + "/" + name;
        }
        _database.setLocation(name);
        break;
    }
    default: _database.setLocation(":memory:"); break;
    }
}
