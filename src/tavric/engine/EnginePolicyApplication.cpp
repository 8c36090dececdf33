/*
 * Turns the identity and policy JSON the application hands over into the settings the engine runs
 * with. Both entry points move the work to the main queue and wait, so a caller gets the result or
 * the exception directly. A policy is parsed into `_policy` and then adjusted in place: missing or
 * out-of-range values are replaced, while an unusable identity or timeline certificate makes it
 * fail. The certificate store and the node id should be set beforehand, since certificate
 * references and directory placeholders are resolved with them.
 */
#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>

#include "configuration/policy/RtpMapEntry.h"
#include "shared/base/Logger.h"
#include "shared/crypto/CertStore.h"
#include "shared/crypto/Crypto.h"
#include "shared/discovery/DiscoveryManager.h"
#include "shared/util/UtilsFiles.h"
#include "shared/util/UtilsNetwork.h"
#include "tavric/engine/Engine.h"

#include <openssl/crypto.h>

namespace
{
    constexpr const char* TAG = "Engine";
    // Text that starts with this prefix names an element of the certificate store by the id that
    // follows it.
    constexpr const char* kCertStorePrefix = "@certstore://";

    constexpr const char* kEngineDefaultIdentityTag = "-enginedefault";
    constexpr const char* kDefaultDatabaseFileName = "tavric-engine.sqlite";

    // Pools: what a zero limit becomes.
    constexpr uint32_t kDefaultPooledMb = 4;
    constexpr uint32_t kDefaultActiveObjects = 4096;

    // Relay-link and transmit timing: what a value below 1 becomes.
    constexpr int32_t kDefaultNhConnectionTimeoutSecs = 5;
    constexpr int32_t kDefaultNhTransactionTimeoutMs = 10000;
    constexpr int32_t kDefaultStickyTidHangSecs = 10;

    // Timelines: what a value below 1 becomes.
    constexpr int32_t kDefaultTimelineEventAgeSecs = 30 * 24 * 60 * 60;
    constexpr int32_t kDefaultTimelineMaxEvents = 1000;
    constexpr int32_t kDefaultTimelineGroomingSecs = 30 * 60;

    // Audio runs inside the engine at one of two rates, mono or stereo.
    constexpr int32_t kNarrowbandRate = 8000;
    constexpr int32_t kWidebandRate = 16000;
    constexpr int32_t kMono = 1;
    constexpr int32_t kStereo = 2;

    // UDP streaming to a relay: the accepted ranges and what a value outside them becomes.
    constexpr int32_t kMinUdpKeepaliveSecs = 5;
    constexpr int32_t kMaxUdpKeepaliveSecs = 60;
    constexpr int32_t kDefaultUdpKeepaliveSecs = 10;
    constexpr int32_t kMinUdpTtl = 1;
    constexpr int32_t kMaxUdpTtl = 255;
    constexpr int32_t kDefaultUdpTtl = 64;

    // A lower bound of the policy: a value below `lowest` becomes `replacement`, with an error line.
    struct Floor
    {
        // The smallest value left alone. It can differ from `replacement`: a trim percentage of -1
        // becomes 10, yet 0 stays 0.
        int32_t lowest;
        int32_t replacement;
        const char* message;
    };

    constexpr Floor kJitterMinMs{20, 20, "rtpJitterMinMs cannot be less than 20"};
    constexpr Floor kJitterMaxFactor{1, 1, "rtpJitterMaxFactor cannot be less than 1"};
    constexpr Floor kJitterTrimPercentage{0, 10, "rtpJitterTrimPercentage cannot be less than 0"};
    constexpr Floor kJitterUnderrunReductionThresholdMs{
        1500, 1500, "rtpJitterUnderrunReductionThresholdMs cannot be less than 1500"};
    constexpr Floor kJitterUnderrunReductionAger{1, 1, "rtpJitterUnderrunReductionAger cannot be less than 1"};
    // 0 becomes 5 here, but 1 to 4 are accepted as given.
    constexpr Floor kLatePacketSequenceRange{1, 5,
                                             "rtpProfile.latePacketSequenceRange cannot be less than or equal to 0"};
    // Below 20 becomes 20; 20 itself is already the smallest accepted value.
    constexpr Floor kLatePacketTimestampRangeMs{20, 20, "rtpProfile.latePacketTimestampRangeMs cannot be less than 20"};
    constexpr Floor kInboundProcessorInactivityMs{250, 250,
                                                  "rtpProfile.inboundProcessorInactivityMs cannot be less than 250"};
    constexpr Floor kMulticastRejoinSecs{5, 5, "multicastRejoinSecs cannot be less than 5"};
    constexpr Floor kNexhubRtTestIntervalMs{5000, 5000, "nexhubRtTestIntervalMs cannot be less than 5000"};

    // Corrects the policy field in place. A value equal to `lowest` is kept without a log line:
    // for jitterMinMs, 19 becomes 20 and 20 stays.
    void applyFloor(int32_t& field, const Floor& floor)
    {
        if (field < floor.lowest)
        {
            field = floor.replacement;
            TAVRIC_LOG_AT(ILogger::error, TAG, "%s", floor.message);
        }
    }

    std::string substitutePlaceholders(const std::string& text, const std::string& nodeId)
    {
        // The node id goes in first, so the environment pass runs on text in which `${node_id}` is
        // already filled in.
        return Utils::replaceEnvPlaceHolders(Utils::replaceString(text, "${node_id}", nodeId).c_str());
    }

    // A reference into the certificate store names an element of the engine's own store.
    std::string pemOf(const std::string& text, CertStore* certStore,
                      bool (CertStore::*load)(const char* id, std::string& pem))
    {
        // `rfind` with position 0 matches at the very start only, so a prefix further inside the
        // text does not count. Without a store even a reference is returned unchanged.
        if (certStore == nullptr || text.rfind(kCertStorePrefix, 0) != 0)
        {
            return text;
        }
        // The loader's result is not consulted: whatever `pem` holds afterwards goes on to the
        // pair check in certificateAndKeyUsable().
        std::string pem;
        (certStore->*load)(text.c_str() + strlen(kCertStorePrefix), pem);
        return pem;
    }

    // Resolves both halves to PEM and has them checked as a pair, since a certificate and a key
    // can each be readable and still not belong together. `error` is handed to the check, and the
    // callers log it when the pair is refused.
    bool certificateAndKeyUsable(const ConfigurationObjects::SecurityCertificate& certificate, CertStore* certStore,
                                 std::string& error)
    {
        const std::string certificatePem =
            pemOf(certificate.certificate, certStore, &CertStore::loadCertificatePemIntoString);
        std::string keyPem = pemOf(certificate.key, certStore, &CertStore::loadPrivateKeyPemIntoString);
        const bool usable = Crypto::checkCertificateAndKey(certificatePem.c_str(), keyPem.c_str(), error);
        // The key's plain text is wiped from this local copy before its memory is released, which
        // is why `keyPem` is not const.
        OPENSSL_cleanse(keyPem.data(), keyPem.size());
        return usable;
    }

    // The engine's identity comes from the policy, else from the certificate store's default entry.
    bool resolveIdentityCertificate(ConfigurationObjects::SecurityCertificate& identity, CertStore* certStore)
    {
        // One missing half is enough to replace both, so a certificate from the policy is never
        // paired with a key from the store.
        if ((identity.certificate.empty() || identity.key.empty()) && certStore != nullptr)
        {
            std::string id;
            if (certStore->getIdOfElementWithTag(kEngineDefaultIdentityTag, id) && !id.empty())
            {
                // What is written into the policy is a reference, not key material; pemOf()
                // fetches the PEM when the pair is checked.
                identity.certificate = kCertStorePrefix + id;
                identity.key = kCertStorePrefix + id;
                TAVRIC_LOG_AT(ILogger::info, TAG, "using certstore identity with tag '%s' : '%s'",
                              kEngineDefaultIdentityTag, id.c_str());
            }
        }
        // Also reached when there is no store or the store has no entry with the tag. Without an
        // identity the whole policy is refused.
        if (identity.certificate.empty() || identity.key.empty())
        {
            TAVRIC_LOG_AT(ILogger::fatal, TAG, "no default identity certificate and/or key provided");
            return false;
        }
        // Checked where the engine takes them: a key that does not read, whose parts disagree or that
        // belongs to another certificate would otherwise fail every signature the engine makes.
        std::string error;
        if (!certificateAndKeyUsable(identity, certStore, error))
        {
            TAVRIC_LOG_AT(ILogger::fatal, TAG, "the identity certificate and key cannot be used: %s", error.c_str());
            return false;
        }
        TAVRIC_LOG_AT(ILogger::info, TAG, "default identity certificate:\n%s",
                      Crypto::getCertificateDescriptor(identity.certificate.c_str()).c_str());
        return true;
    }

    // The trusted CAs come from the policy, else from the store's CA entries.
    void resolveCaCertificates(std::vector<std::string>& cas, CertStore* certStore)
    {
        // The store is a fallback, not an addition: a single CA in the policy keeps all of the
        // store's CA entries out. A list that is still empty afterwards is not refused here.
        if (cas.empty() && certStore != nullptr)
        {
            // An ordered set: ids come out in ascending text order.
            for (const std::string& id : certStore->getSetOfIdsOfElementsWithTags({"-ca", "-cadefault"}))
            {
                cas.push_back(kCertStorePrefix + id);
                TAVRIC_LOG_AT(ILogger::info, TAG, "added CA certificate from certstore '%s'", id.c_str());
            }
        }
        for (const std::string& ca : cas)
        {
            TAVRIC_LOG_AT(ILogger::info, TAG, "ca certificate:\n%s",
                          Crypto::getCertificateDescriptor(ca.c_str()).c_str());
        }
    }

    // Zero and negative values both count as unset: a connection timeout of 0 or -3 becomes 5
    // seconds. No upper bound is applied.
    void applyInternalsDefaults(ConfigurationObjects::EnginePolicyInternals& internals)
    {
        if (internals.nhConnectionTimeoutSecs < 1)
        {
            internals.nhConnectionTimeoutSecs = kDefaultNhConnectionTimeoutSecs;
            TAVRIC_LOG_AT(ILogger::debug, TAG, "assigning default nhConnectionTimeoutSecs to %d seconds",
                          kDefaultNhConnectionTimeoutSecs);
        }
        if (internals.nhTransactionTimeoutMs < 1)
        {
            internals.nhTransactionTimeoutMs = kDefaultNhTransactionTimeoutMs;
            TAVRIC_LOG_AT(ILogger::debug, TAG, "assigning default nhTransactionTimeoutMs to %d ms",
                          kDefaultNhTransactionTimeoutMs);
        }
        if (internals.stickyTidHangSecs < 1)
        {
            internals.stickyTidHangSecs = kDefaultStickyTidHangSecs;
            TAVRIC_LOG_AT(ILogger::debug, TAG, "assigning default stickyTidHangSecs to %d seconds",
                          kDefaultStickyTidHangSecs);
        }
    }

    // A certificate of the timelines' own is checked as the identity is; events signed with it
    // would otherwise each be stored unsigned.
    bool timelineSignerUsable(const ConfigurationObjects::EnginePolicyTimelines& timelines,
                              const ConfigurationObjects::SecurityCertificate& identity, CertStore* certStore)
    {
        const auto& signer = timelines.security;
        // There is nothing to check when timelines do not sign, or when the signer equals the
        // identity, which resolveIdentityCertificate() has already checked. This relies on
        // applyTimelineDefaults() having run first: it copies the identity over an incomplete
        // signer and so makes the two equal.
        if (!timelines.enabled || timelines.disableSigningAndVerification ||
            (signer.certificate == identity.certificate && signer.key == identity.key))
        {
            return true;
        }
        std::string error;
        if (certificateAndKeyUsable(signer, certStore, error))
        {
            return true;
        }
        TAVRIC_LOG_AT(ILogger::fatal, TAG, "the timeline signing certificate and key cannot be used: %s",
                      error.c_str());
        return false;
    }

    // Timelines are signed with the engine's identity unless the policy names a certificate of their own.
    void applyTimelineDefaults(ConfigurationObjects::EnginePolicyTimelines& timelines,
                               const ConfigurationObjects::SecurityCertificate& identity)
    {
        // These limits are filled in even when timelines are disabled. The default age works out
        // at 30 * 24 * 60 * 60 = 2,592,000 seconds, well within an int32_t.
        if (timelines.maxEventAgeSecs < 1)
        {
            timelines.maxEventAgeSecs = kDefaultTimelineEventAgeSecs;
            TAVRIC_LOG_AT(ILogger::debug, TAG, "assigning default timeline event age to 30 days");
        }
        if (timelines.maxEvents < 1)
        {
            timelines.maxEvents = kDefaultTimelineMaxEvents;
        }
        if (timelines.groomingIntervalSecs < 1)
        {
            timelines.groomingIntervalSecs = kDefaultTimelineGroomingSecs;
            TAVRIC_LOG_AT(ILogger::debug, TAG, "assigning default timeline grooming interval to 30 minutes");
        }
        // A signer with only one half is dropped entirely; filling in just the missing half would
        // join the policy's certificate to the identity's key, or the reverse.
        if (timelines.security.certificate.empty() || timelines.security.key.empty())
        {
            TAVRIC_LOG_AT(ILogger::debug, TAG, "assigning default certificate for timeline signing");
            timelines.security.certificate = identity.certificate;
            timelines.security.key = identity.key;
        }
        TAVRIC_LOG_AT(ILogger::info, TAG, "timeline signing certificate:\n%s",
                      Crypto::getCertificateDescriptor(timelines.security.certificate.c_str()).c_str());
    }

    // Each call looks at its own field alone, so the order is free, and no relation between two
    // fields is checked.
    void applyNetworkingFloors(ConfigurationObjects::EnginePolicyNetworking& networking)
    {
        auto& rtp = networking.rtpProfile;
        applyFloor(rtp.jitterMinMs, kJitterMinMs);
        applyFloor(rtp.jitterMaxFactor, kJitterMaxFactor);
        applyFloor(rtp.jitterTrimPercentage, kJitterTrimPercentage);
        applyFloor(rtp.jitterUnderrunReductionThresholdMs, kJitterUnderrunReductionThresholdMs);
        applyFloor(rtp.jitterUnderrunReductionAger, kJitterUnderrunReductionAger);
        applyFloor(rtp.latePacketSequenceRange, kLatePacketSequenceRange);
        applyFloor(rtp.latePacketTimestampRangeMs, kLatePacketTimestampRangeMs);
        applyFloor(rtp.inboundProcessorInactivityMs, kInboundProcessorInactivityMs);
        applyFloor(networking.multicastRejoinSecs, kMulticastRejoinSecs);
        applyFloor(networking.nexhubRtTestIntervalMs, kNexhubRtTestIntervalMs);
    }

    void applyAudioDefaults(ConfigurationObjects::EnginePolicyAudio& audio)
    {
        // The rate is matched exactly, not rounded to the nearest one: 44100 becomes 16000, and so
        // does 11025, although it lies closer to 8000.
        if (audio.internalRate != kNarrowbandRate && audio.internalRate != kWidebandRate)
        {
            audio.internalRate = kWidebandRate;
        }
        // Any count other than 1 or 2, including 0, becomes stereo.
        if (audio.internalChannels != kMono && audio.internalChannels != kStereo)
        {
            audio.internalChannels = kStereo;
        }
        TAVRIC_LOG_AT(ILogger::info, TAG, "all audio set to rate of %dKhz %s", audio.internalRate / 1000,
                      audio.internalChannels == kStereo ? "stereo" : "mono");
    }

    // Refused where the policy is read, so that no socket is ever asked for a wrapped port: the
    // discovery it belongs to stays off.
    void refuseDiscoveryPortsThatDoNotFit(ConfigurationObjects::DiscoveryConfiguration& discovery)
    {
        const struct
        {
            const char* key;
            // A reference into the policy, so clearing it through the const `entries` still
            // switches off the caller's setting.
            bool& enabled;
            int32_t port;
        } entries[] = {{"discovery.ssdp.address.port", discovery.ssdp.enabled, discovery.ssdp.address.port},
                       {"discovery.sap.address.port", discovery.sap.enabled, discovery.sap.address.port},
                       {"discovery.cistech.address.port", discovery.cistech.enabled, discovery.cistech.address.port}};
        for (const auto& entry : entries)
        {
            // A discovery that is already off is passed over, whatever its port. Cut to 16 bits,
            // 70000 would turn into port 4464 (70000 - 65536); switching off that one discovery
            // avoids this, and the rest of the policy still goes through.
            if (entry.enabled && !Utils::networkPort(entry.port, true))
            {
                TAVRIC_LOG_AT(ILogger::error, TAG, "%s %d is not a port (0..65535) - that discovery stays off",
                              entry.key, entry.port);
                entry.enabled = false;
            }
        }
    }

    void applyUdpStreamingDefaults(ConfigurationObjects::EngineNetworkingNhUdpStreaming& udp)
    {
        // With streaming off the fields keep their policy values unchecked, so they are known to
        // be in range only while `enabled` is true.
        if (!udp.enabled)
        {
            return;
        }
        if (!Utils::networkPort(udp.port, true))
        {
            TAVRIC_LOG_AT(ILogger::warning, TAG,
                          "networking.nhUdpStreaming.port %d is not a port (0..65535) - defaulted to 0", udp.port);
            // Unlike a discovery, streaming stays on when its port does not fit, and goes on with
            // 0.
            udp.port = 0;
        }
        // A value outside the range becomes the default, not the nearest limit: 3 and 90 both
        // become 10, while 5 and 60 are kept.
        if (udp.keepaliveIntervalSecs < kMinUdpKeepaliveSecs || udp.keepaliveIntervalSecs > kMaxUdpKeepaliveSecs)
        {
            udp.keepaliveIntervalSecs = kDefaultUdpKeepaliveSecs;
            TAVRIC_LOG_AT(ILogger::warning, TAG, "invalid kepalive time for UDP streaming, defaulted to %d",
                          udp.keepaliveIntervalSecs);
        }
        // The upper limit is what the 8-bit TTL field of an IP header can hold. 0 lies outside the
        // range and becomes 64.
        if (udp.ttl < kMinUdpTtl || udp.ttl > kMaxUdpTtl)
        {
            udp.ttl = kDefaultUdpTtl;
            TAVRIC_LOG_AT(ILogger::warning, TAG, "invalid TTL for UDP streaming, defaulted to %d", udp.ttl);
        }
    }

    // Runs the call on the queue and waits for it; what it throws is thrown again here, so the
    // caller sees what it would if the call had run on its own thread.
    void runAndWait(TaskExecutor& queue, const char* name, const std::function<void()>& call)
    {
        // Written on the queue and read here only after submitAndWait() has returned, so it needs
        // no lock. Capturing by reference depends on the same wait.
        std::exception_ptr failure;
        queue.submitAndWait(name, [&] {
            try
            {
                call();
            }
            catch (...)
            {
                // Caught inside the task, because an exception leaving it would surface on the
                // queue's side, out of the caller's reach.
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
    // The pointer is captured without copying the text. That works because this call does not
    // return before the task is done, so the caller's string must only stay valid for the call
    // itself.
    runAndWait(*_mainQueue, "setUserIdentity", [this, identityJson] { applyUserIdentity(identityJson); });
}

// Falls back to the earlier node id when the new identity brings none or one that does not parse.
// If the earlier id is K, an empty nodeId and the text `abc` both end as K, while the other fields
// are still taken from the new identity.
void Engine::applyUserIdentity(const char* identityJson)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    // Saved first, because deserialize() writes straight into `_identity`.
    const std::string kept = _identity.nodeId;
    if (!_identity.deserialize(identityJson))
    {
        // Nothing from a failed parse is kept. The method does not return here: the node id is
        // restored just below, which leaves an identity with blank user details.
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
        // Converted again so that `_nodeId` is set from the text now in `_identity`, not from the
        // refused one.
        Utils::nodeIdFromString(_identity.nodeId.c_str(), &_nodeId);
    }
    // An existing discovery manager has to be told, or it would go on advertising the previous id;
    // without one there is nothing to update.
    if (_discoveryManager != nullptr)
    {
        _discoveryManager->setAdvertisedNodeId(_identity.nodeId.c_str());
    }
}

// Unlike the floors, this replaces one exact value. The calls in applyTuningDefaults() pass 0 as
// `whenValue`, so a limit of 1 is accepted as given.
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
    // `applied` can be captured by reference because runAndWait() blocks. If applyPolicy() throws,
    // the exception leaves from here and no result is returned.
    runAndWait(*_mainQueue, "setPolicy", [&] { applied = applyPolicy(policyJson); });
    return applied;
}

// The order of the steps matters. The identity is resolved before the timelines, which may copy
// it; the timeline signer is filled in before it is checked; the data directory is settled before
// the timeline root that may be built from it; and the payload manager receives the policy only
// after the adjustments.
bool Engine::applyPolicy(const char* policyJson)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    _host.logArguments("bool Engine::setPolicy(const char *)", "EnginePolicy", policyJson);
    // Parses directly into `_policy`. After a false return, here or further down, `_policy` is not
    // put back to what it was before the call.
    if (!_policy.deserialize(policyJson))
    {
        TAVRIC_LOG_AT(ILogger::fatal, TAG, "setPolicy failed to deserialize!");
        return false;
    }

    applyTuningDefaults();
    if (!resolveIdentityCertificate(_policy.security.certificate, _certStore))
    {
        return false;
    }
    resolveCaCertificates(_policy.security.caCertificates, _certStore);
    applyInternalsDefaults(_policy.internals);
    applyTimelineDefaults(_policy.timelines, _policy.security.certificate);
    if (!timelineSignerUsable(_policy.timelines, _policy.security.certificate, _certStore))
    {
        return false;
    }
    applyNetworkingFloors(_policy.networking);
    applyAudioDefaults(_policy.audio);
    {
        // Rate and channels change under one lock, so a thread holding it never sees the new rate
        // with the old channel count.
        std::lock_guard<std::recursive_mutex> guard(_audioRegistryLock);
        _engineAudioFormat.rate = _policy.audio.internalRate;
        _engineAudioFormat.channels = _policy.audio.internalChannels;
    }

    setDataDirectoryAndDatabasePath();
    prepareTimelineStorage();
    applyUdpStreamingDefaults(_policy.networking.nhUdpStreaming);
    refuseDiscoveryPortsThatDoNotFit(_policy.discovery);

    _maxTxSecs = _policy.internals.maxTxSecs;
    _maxRxSecs = 0;

    // The default map is used whole or not at all: a policy that lists even one entry gets none of
    // the defaults. It has to be in place before the payload manager is given the policy.
    if (_policy.rtpMap.empty())
    {
        nlohmann::json::parse(ConfigurationObjects::DEFAULT_RTP_MAP_JSON).get_to(_policy.rtpMap);
    }
    _payloadManager.applyPolicy(_policy);
    buildAudioDeviceRegistry(true);
    return true;
}

void Engine::applyTuningDefaults()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    auto& tuning = _policy.internals.tuning;
    checkAndDefaultTuningValue("maxPooledRtpMb", &tuning.maxPooledRtpMb, 0, kDefaultPooledMb);
    // Set to 0 even when the policy gives a value, as are the other two pooled object counts
    // below. The megabyte limits and the active object limits do follow the policy, with 0 meaning
    // the default.
    tuning.maxPooledRtpObjects = 0;
    checkAndDefaultTuningValue("maxActiveRtpObjects", &tuning.maxActiveRtpObjects, 0, kDefaultActiveObjects);
    checkAndDefaultTuningValue("maxPooledBlobMb", &tuning.maxPooledBlobMb, 0, kDefaultPooledMb);
    tuning.maxPooledBlobObjects = 0;
    checkAndDefaultTuningValue("maxActiveBlobObjects", &tuning.maxActiveBlobObjects, 0, kDefaultActiveObjects);
    checkAndDefaultTuningValue("maxPooledBufferMb", &tuning.maxPooledBufferMb, 0, kDefaultPooledMb);
    tuning.maxPooledBufferObjects = 0;
    checkAndDefaultTuningValue("maxActiveBufferObjects", &tuning.maxActiveBufferObjects, 0, kDefaultActiveObjects);
}

void Engine::prepareTimelineStorage()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    auto& timelines = _policy.timelines;
    // With timelines off no directory is prepared and `storageRoot` stays as the policy gave it.
    if (!timelines.enabled)
    {
        return;
    }
    if (timelines.storageRoot.empty())
    {
        // Relies on setDataDirectoryAndDatabasePath() having expanded the directory already. With
        // node id K, `/data/${node_id}` has become `/data/K`, and the root is then
        // `/data/K/timelines`.
        timelines.storageRoot = _policy.dataDirectory + "/timelines";
    }
    timelines.storageRoot = substitutePlaceholders(timelines.storageRoot, _identity.nodeId);
    Utils::ensureDirectoryIsAvailable(timelines.storageRoot,
                                      (std::string("/") + kTavricReverseDomainId + "/engine/timelines").c_str());
    TAVRIC_LOG_AT(ILogger::info, TAG, "using '%s' as the timeline persistence root ", timelines.storageRoot.c_str());
}

void Engine::setDataDirectoryAndDatabasePath()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    std::string& directory = _policy.dataDirectory;
    // Written back into the policy, so later steps read the expanded path. The node id is the one
    // held at this moment; a later setUserIdentity() does not change the directory.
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
        std::string name = database.fixedFileName.empty() ? kDefaultDatabaseFileName : database.fixedFileName;
        // A bare file name goes into the data directory. A name with either kind of slash is used
        // as it stands, so a relative path such as `db/x.sqlite` does not get the directory put in
        // front.
        if (name.find('/') == std::string::npos && name.find('\\') == std::string::npos)
        {
            name = directory + "/" + name;
        }
        _database.setLocation(name);
        break;
    }
    // Any other type gets SQLite's in-memory database, whose contents are gone once its connection
    // closes.
    default: _database.setLocation(":memory:"); break;
    }
}
