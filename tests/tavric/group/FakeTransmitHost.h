/*
 * Stands in for the group around a transmitter, so that the transmitter can run without an engine
 * or a network. The first fake answers the transmitter's questions from plain public fields and
 * keeps what the transmitter hands it: packets, notices, timer changes, subscriptions and timeline
 * events. The second answers what is known of remote talkers in the same way. A test sets the
 * fields, drives the transmitter, then reads the records back. Nothing here locks, so the test and
 * the transmitter are expected to share one thread.
 */
#pragma once

// A group as the transmit side sees it, for tests: it records what is sent and registered, and
// the remote talkers it reports are set by the test.

#include <set>
#include <string>
#include <vector>

#include "shared/timeline/Timeline.h"
#include "tavric/audio/AudioInput.h"
#include "tavric/group/GroupTransmitter.h"

namespace TransmitTest
{
    struct FakeHost : IGroupTransmitterHost
    {
        bool joined = true;
        bool connected = true;
        bool leaving = false;
        bool bridging = false;
        bool uriFails = false;
        bool subscribeFails = false;
        ReferencePtr<AudioInput> mic = makeReferenced<AudioInput>();
        // Keeps a reference to each input handed out, so a pointer stays valid after
        // destroyUriInput, which only lowers liveUriInputs. Two inputs created and one destroyed
        // leave a size of 2 and a live count of 1.
        std::vector<ReferencePtr<AudioInput>> uriInputs;
        int liveUriInputs = 0;
        std::set<AudioInput*> subscribed;
        // What the encoder tells a new subscriber.
        uint16_t payloadType = 0;
        uint16_t tsMultiplier = 8;
        double smoothingMs = 0;
        std::vector<std::vector<uint8_t>> sent;
        std::vector<std::vector<uint8_t>> notices;
        bool timerOn = false;
        int timerRegistrations = 0;
        int engineEnds = 0;

        bool isJoined() const override { return joined; }
        bool isConnected() const override { return connected; }
        bool isLeaving() const override { return leaving; }
        bool hasSendTarget() const override { return true; }
        bool hasBridgingTargets() const override { return bridging; }
        AudioInput* microphone() override { return mic.get(); }
        AudioInput* createUriInput(const std::string&, int) override
        {
            if (uriFails)
                return nullptr;
            uriInputs.push_back(makeReferenced<AudioInput>());
            ++liveUriInputs;
            return uriInputs.back().get();
        }
        void destroyUriInput(AudioInput*) override { --liveUriInputs; }
        bool subscribe(AudioInput* input, IAudioCapturedNotification* subscriber) override
        {
            // A refusal leaves no trace: the input is not recorded and the subscriber hears
            // nothing.
            if (subscribeFails)
                return false;
            subscribed.insert(input);
            // Calls back before subscribe returns, so the subscriber must be ready for its format
            // while still inside its own call.
            subscriber->onAudioCaptureProvidedInfo(payloadType, tsMultiplier, 20, 0, smoothingMs);
            return true;
        }
        void unsubscribe(AudioInput* input, IAudioCapturedNotification*) override { subscribed.erase(input); }
        void queueEntityEvent(AudioInput*, IAudioEntityNotification::NotificationEvent_t) override {}
        PooledPtr<RtpPacket> allocateRtpPacket() override { return PooledPtr<RtpPacket>(new RtpPacket()); }
        // The packet is left as it is, so the bytes in sent are clear and can be compared
        // directly.
        bool encrypt(IPooledPacket&) override { return true; }
        void sendNow(PooledPtr<IPooledPacket> packet, bool, bool) override
        {
            // Copies the bytes out, as the packet is given up when this call returns.
            sent.emplace_back(packet->getBuffer(), packet->getBuffer() + packet->getSize());
        }
        void sendTxBeginNotice(const uint8_t* payload, size_t size) override
        {
            notices.emplace_back(payload, payload + size);
        }
        bool useTxConnection(bool) override { return false; }
        void registerTxTimer(uint64_t) override
        {
            timerOn = true;
            // Unregistering does not lower this count, so a timer registered twice and stopped
            // once shows as off with a count of 2.
            ++timerRegistrations;
        }
        void unregisterTxTimer(uint64_t) override { timerOn = false; }
        void endTxThroughEngine() override { ++engineEnds; }
        void noteTransmittedBlock(const int16_t*, size_t count) override { transmittedSamples += count; }
        size_t transmittedSamples = 0;

        // Without a timeline, as most groups are.
        ReferencePtr<Timeline> timeline;
        std::vector<std::string> announced;
        int abandoned = 0;
        ReferencePtr<TimelineEvent> allocateTxAudioEvent() override
        {
            if (timeline == nullptr)
                return nullptr;
            ReferencePtr<TimelineEvent> event =
                timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etAudio, TimelineEvent::atAudio,
                                        ConfigurationObjects::TimelineEvent::dirTransmitted, 0);
            // Set before the event is handed out, so the caller receives an audio buffer that
            // already has its format.
            event->getAudioBuffer()->setFormat(16000, 1);
            return event;
        }
        void announceTimelineEvent(TimelineEvent* event, bool started) override
        {
            announced.push_back(std::string(started ? "started " : "updated ") + event->getId());
        }
        void abandonTimelineEvent(TimelineEvent* event) override
        {
            ++abandoned;
            // Needs a timeline, which holds for an event from allocateTxAudioEvent, since that
            // returns none without one.
            timeline->abandonEvent(event);
        }
    };

    struct FakeTalkers : IRemoteTalkers
    {
        uint64_t activityMs = 0;
        uint8_t priority = 0;
        bool canBegin = true;
        uint64_t remoteActivityMs() const override { return activityMs; }
        uint8_t remotePriority() const override { return priority; }
        bool canTxBeginBasedOnInbounds(uint8_t, bool) const override { return canBegin; }
        void forgetStaleStickyTxId(uint64_t, uint64_t) override {}
        // Only a call with transmitting true and fdx false sets the flag; any other call clears
        // it.
        void onLocalTransmission(bool transmitting, bool fdx) override { halfDuplex = transmitting && !fdx; }
        bool halfDuplex = false;
    };

}
