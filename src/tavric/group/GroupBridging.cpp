// The receiving side of bridging: the targets the engine's bridges give a group, and the hand-over
// of each talker's decoded audio and talker extensions, and of the datagrams passed on as they
// came, to them.

#include "tavric/group/Group.h"
#include "tavric/group/GroupClock.h"
#include "tavric/group/GroupEngine.h"

namespace
{
    constexpr uint64_t kNsPerMs = 1000000;
}

void Group::addBridgingTarget(Group* target)
{
    // One call adds one target, and the target is stored before any check of the type, so a group
    // that is not audio still keeps it for forwardToBridgingTargets, without the timer below.
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    _bridgingTargets.emplace_back(target);
    if (_talkers != nullptr)
        _talkers->setBridged(true);
    if (_cfg.type != ConfigurationObjects::Group::gtAudio)
        return;
    // A bridging source stops transmitting on its own behalf, except in multistream mode, where a
    // running transmission may go on.
    if (_transmitter != nullptr && _transmitter->isTransmitting() &&
        _cfg.bridgeTargetOutputDetail.mode != ConfigurationObjects::GroupBridgeTargetOutputDetail::bomMultistream)
        _transmitter->endTx(ConfigurationObjects::GroupTxDetail::tsBridgingSource);
    _engine->registerForCoreTimer(&_bridgingTimerNotification, kBridgingPollMs * kNsPerMs);
}

void Group::clearBridgingTargets()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    _bridgingTargets.clear();
    // Mirrors addBridgingTarget: an audio group alone registered the timer, and the interval must
    // be the one given there.
    if (_cfg.type == ConfigurationObjects::Group::gtAudio)
        _engine->unregisterFromHigResTimer(&_bridgingTimerNotification, kBridgingPollMs * kNsPerMs);
    if (_talkers != nullptr)
    {
        _talkers->setBridged(false);
        _talkers->clear(GroupClock::nowMs());
    }
}

void Group::onBridgingTick()
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    // The tick pulls the talkers' audio only while the group has no speaker.
    if (_bridgingTargets.empty() || _speaker != nullptr || _talkers == nullptr)
        return;
    // One poll interval of audio in the engine's format, which the processors deliver.
    const ConfigurationObjects::EnginePolicyAudio& audio = _engine->getPolicy().audio;
    // Multiplying before dividing keeps fractions of a second: 16000 Hz, one channel and a 20 ms
    // poll would give 16000 * 20 / 1000 = 320 samples.
    const size_t samples =
        static_cast<size_t>(audio.internalRate) * static_cast<size_t>(audio.internalChannels) * kBridgingPollMs / 1000;
    _bridgingPollScratch.resize(samples);
    _talkers->pollForBridging(_bridgingPollScratch.data(), samples);
}

void Group::forwardToBridgingTargets(const uint8_t* bytes, size_t size)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    for (const ReferencePtr<Group>& target : _bridgingTargets)
    {
        // The mode is read from the target's configuration, not this group's: a receive-only
        // target is skipped and the rest still get the datagram.
        if (target->_cfg.bridgeTargetOutputDetail.mode !=
            ConfigurationObjects::GroupBridgeTargetOutputDetail::bomReceiveOnly)
            target->forwardRawBuffer(std::span<const uint8_t>(bytes, size));
    }
}

bool Group::forwardRawBuffer(std::span<const uint8_t> bytes)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    return sendRaw(bytes, nullptr, true);
}

void Group::handToBridgingTargets(uint32_t ssrc, std::span<const uint8_t> header, std::span<const int16_t> pcm)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue);
    for (const ReferencePtr<Group>& target : _bridgingTargets)
    {
        if (target->_cfg.bridgeTargetOutputDetail.mode ==
            ConfigurationObjects::GroupBridgeTargetOutputDetail::bomReceiveOnly)
            continue;
        // A target without a _bridged object gets no decoded audio; the SSRC goes along so that it
        // can tell the talkers apart.
        if (target->_bridged != nullptr)
            target->_bridged->queueToTransmitter(ssrc, header, pcm);
    }
}
