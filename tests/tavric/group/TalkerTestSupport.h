/*
 * Builds talker datagrams byte by byte and pushes them into a running engine's group. The builders
 * return plain byte vectors, so a test can alter or repeat a datagram before sending it. The
 * fixture starts an engine, adds one group and gives a receiver of its own the same talker table
 * that the group uses, so datagrams fed straight to the table and datagrams sent through the
 * receiver act on shared state. Table and receiver calls are made on the engine's main queue, and
 * the resulting events are read back from the recorder after that queue has been flushed.
 */
#pragma once

// A started engine's audio group whose talker table tests feed on "engineMainQ", directly or
// through a receive path of its own, with the talker events the engine relays recorded; and the
// talker datagrams they feed.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavric/EngineTestSupport.h"
#include "tavric/GroupTestSupport.h"
#include "tavric/group/GroupBlob.h"
#include "tavric/group/GroupClock.h"
#include "tavric/group/GroupReceiver.h"
#include "tavric/group/IGroupReceiveEvents.h"
#include "tavric/group/InboundTalkerTable.h"
#include "tavric/rtp/RtpPacket.h"

namespace TalkerTest
{
    // Describes one talker datagram. The defaults give the first packet of a talker with an alias,
    // so a test sets only what it cares about.
    struct Audio
    {
        uint32_t ssrc = 4321;
        // Also decides the marker bit and the timestamp: 1 marks the start of a talk spurt, and
        // each step adds 160 to the timestamp.
        uint16_t sequence = 1;
        uint8_t priority = 0;
        uint16_t flags = 0;
        // Travels in the header extension, so it is not sent at all when extension is false.
        const char* alias = "ann";
        // With a specializer the alias carries it after a NUL.
        uint16_t specializer = 0;
        // False: plain RTP, as any RTP sender sends it.
        bool extension = true;
    };

    // G.711 talker audio, 20 ms.
    inline std::vector<uint8_t> talkerAudio(const Audio& a)
    {
        // Zeroed, and sized for the largest extension; only the first size bytes of it go into the
        // packet.
        unsigned char extension[RtpUtils::kTalkerExtensionBufferSize] = {};
        // Zero means no specializer here, so a specializer with the value 0 cannot be expressed
        // through this struct.
        const _TavricAlias_t alias = RtpUtils::makeAlias(a.alias, a.specializer != 0, a.specializer);
        // The alias is the one optional field requested, so the node id may be null and the last
        // two values are not sent. The size comes to 20: 4 leading bytes and the 16-byte alias.
        const size_t size = a.extension ? RtpUtils::buildTavricHeader(a.flags, a.priority, RtpUtils::xfAlias, extension,
                                                                      &alias, nullptr, 0, 0)
                                        : 0;
        // At 8000 samples a second and one byte a sample, 20 ms is 160 bytes. In mu-law, 0xFF is
        // silence.
        const std::vector<uint8_t> payload(160, 0xFF);
        RtpPacket packet;
        packet.buildSkeleton(size, payload.data(), payload.size());
        // Payload type 0 is mu-law in the standard RTP audio profile. Sequence 1 gives the marker
        // and timestamp 160, sequence 2 no marker and 320. Plain RTP passes a null extension
        // together with size 0, matching the skeleton built above.
        packet.buildHeader(0, a.sequence == 1, a.ssrc, a.sequence, a.sequence * 160u, a.extension ? extension : nullptr,
                           size, RtpUtils::kTalkerExtensionProfile);
        // The bytes are copied out because the packet's buffer ends with this function.
        return std::vector<uint8_t>(packet.getBuffer(), packet.getBuffer() + packet.getSize());
    }

    inline std::vector<uint8_t> talkerAudio(uint32_t ssrc, uint16_t sequence, uint8_t priority, uint16_t flags)
    {
        Audio a;
        a.ssrc = ssrc;
        a.sequence = sequence;
        a.priority = priority;
        a.flags = flags;
        return talkerAudio(a);
    }

    // A TX-begin notice of that talker, as a blob of payload type 42 on RTP payload type 66.
    inline std::vector<uint8_t> txBeginNotice(uint32_t ssrc, const char* alias = "ann")
    {
        unsigned char extension[RtpUtils::kTalkerExtensionBufferSize] = {};
        const _TavricAlias_t wireAlias = RtpUtils::makeAlias(alias, false, 0);
        const size_t size =
            RtpUtils::buildTavricHeader(RtpUtils::tfStart, 0, RtpUtils::xfAlias, extension, &wireAlias, nullptr, 0, 0);
        // The fourth byte counts what follows it: 4 bytes of SSRC, 2 zero bytes and the extension,
        // so 6 + 20 = 26 for an alias. The SSRC is in network order: 4321 becomes 00 00 10 E1.
        std::vector<uint8_t> notice = {0x00,
                                       0x01,
                                       0x00,
                                       static_cast<uint8_t>(6 + size),
                                       static_cast<uint8_t>(ssrc >> 24),
                                       static_cast<uint8_t>(ssrc >> 16),
                                       static_cast<uint8_t>(ssrc >> 8),
                                       static_cast<uint8_t>(ssrc),
                                       0x00,
                                       0x00};
        notice.insert(notice.end(), extension, extension + size);
        ConfigurationObjects::RtpHeader rtp;
        rtp.pt = 66;
        // The carrying packet has a source of its own, different from the talker's SSRC inside the
        // notice, so mixing up the two shows in a test.
        rtp.ssrc = 77;
        _TavricBlobHeader_t header{};
        header.version = 1;
        header.payloadType = GroupBlob::kTxBeginNoticePayloadType;
        return GroupBlob::audioDatagram(rtp, header, notice.data(), notice.size());
    }

    // An RTCP compound of one SDES part with the CNAME of that source.
    inline std::vector<uint8_t> rtcpCname(uint32_t ssrc, const std::string& cname)
    {
        // 0x81 is RTCP version 2 with one source chunk, 202 is the SDES packet type and item type
        // 1 is the CNAME. The two length bytes stay 0 until the final size is known. The item's
        // length is one byte, so the name may have at most 255 characters.
        std::vector<uint8_t> sdes = {0x81,
                                     202,
                                     0,
                                     0,
                                     static_cast<uint8_t>(ssrc >> 24),
                                     static_cast<uint8_t>(ssrc >> 16),
                                     static_cast<uint8_t>(ssrc >> 8),
                                     static_cast<uint8_t>(ssrc),
                                     1,
                                     static_cast<uint8_t>(cname.size())};
        sdes.insert(sdes.end(), cname.begin(), cname.end());
        // This zero ends the item list and is required even when the size is already a multiple of
        // four; the loop then pads to a whole 32-bit word.
        sdes.push_back(0);
        while (sdes.size() % 4 != 0)
            sdes.push_back(0);
        // RTCP counts its length in 32-bit words minus one. A three-letter name gives 10 + 3 + 1 =
        // 14 bytes, padded to 16, so the length is 3.
        sdes[3] = static_cast<uint8_t>(sdes.size() / 4 - 1);
        return sdes;
    }

    // What the receive path raises besides talker events goes nowhere.
    class NoReceiveEvents : public IGroupReceiveEvents
    {
    public:
        void onGroupBlobReceived(const char*, ConfigurationObjects::BlobInfo, const uint8_t*, size_t,
                                 const char*) override
        {}
        void onGroupRtpReceived(const char*, const char*, const uint8_t*, size_t, const char*) override {}
        void onGroupRawReceived(const char*, const uint8_t*, size_t, const char*) override {}
        void onGroupNodeDiscovered(const char*, const char*, const char*) override {}
        void onGroupNodeRediscovered(const char*, const char*, const char*) override {}
        void onGroupNodeUndiscovered(const char*, const char*, const char*) override {}
        void onGroupHealthReport(const char*, const char*, const char*) override {}
        void onGroupRxStarted(const char*, const char*) override {}
        void onGroupRxEnded(const char*, const char*) override {}
        void onGroupRxSpeakersChanged(const char*, const char*, const char*) override {}
    };

    // Members are destroyed in reverse order, so the recorder and the receive event sink, declared
    // before the engine and the receiver that point to them, outlive both.
    struct Fixture
    {
        GroupEventRecorder events;
        EngineTest::Host host;
        Engine engine{host};
        // Set by the constructor from the engine's new group and not deleted here; talkers(),
        // feed() and canBegin() need it.
        Group* group = nullptr;
        NoReceiveEvents receiveEvents;
        std::unique_ptr<GroupReceiver> receiver;

        // The group's configuration is adjusted as given; its receive path ignores talker audio
        // when asked to, as the service's groups do.
        explicit Fixture(const std::function<void(ConfigurationObjects::Group&)>& adjust = {},
                         bool ignoreAudioTraffic = false)
        {
            engine.performInitialization();
            // Subscribed before the start, so that events are recorded from the first one on.
            engine.setGroupNotificationSubscriber(&events);
            engine.setPolicy(EngineTest::basePolicy().dump().c_str());
            engine.start();
            group = EngineTestAccess::addGroup(engine, "{g}", ConfigurationObjects::Group::gtAudio, adjust);
            GroupReceiver::Settings settings;
            settings.id = "{g}";
            settings.ignoreAudioTraffic = ignoreAudioTraffic;
            // talkers() reads the group pointer, so the group has to be added before this line.
            settings.talkers = talkers();
            receiver = std::make_unique<GroupReceiver>(settings, _TavricNodeId_t{}, nullptr, &receiveEvents);
        }
        ~Fixture()
        {
            // The receiver goes first because it holds a pointer to the talker table of the
            // engine's group, which must not be torn down under it.
            receiver.reset();
            engine.stop();
            engine.performCleanup();
        }
        InboundTalkerTable* talkers()
        {
            // Only the lookup runs on the main queue. A caller that uses the returned table has to
            // get onto the queue again.
            return EngineTest::onMainQueue(engine, [this] { return group->talkers(); });
        }
        // One datagram through the talker table alone.
        int feed(const std::vector<uint8_t>& datagram)
        {
            // The lambda captures by reference, which is valid because its result is returned: the
            // call cannot finish before the lambda has run.
            return EngineTest::onMainQueue(engine, [&] {
                return group->talkers()->takeAudio(datagram.data(), datagram.size(), 0, GroupClock::nowMs());
            });
        }
        void feed(uint32_t ssrc, uint16_t sequence, uint8_t priority, uint16_t flags = 0)
        {
            feed(talkerAudio(ssrc, sequence, priority, flags));
        }
        // One datagram through the receive path (context 1: the RTCP connection).
        GroupReceiver::Status_t receive(const std::vector<uint8_t>& datagram, unsigned long context = 0,
                                        uint64_t nowMs = GroupClock::nowMs())
        {
            // The default nowMs is evaluated afresh at each call; a test passes its own value to
            // move the receiver's time without waiting.
            return EngineTest::onMainQueue(
                engine, [&] { return receiver->process(datagram.data(), datagram.size(), 0, nowMs, context); });
        }
        bool canBegin(uint8_t local, bool fdx)
        {
            return EngineTest::onMainQueue(engine,
                                           [&] { return group->talkers()->canTxBeginBasedOnInbounds(local, fdx); });
        }
        // The talker list last raised (null when it was emptied or never raised).
        nlohmann::json lastTalkers()
        {
            // The second flush covers work that was queued while the first one ran, so events
            // raised in two steps are recorded before they are read.
            EngineTestAccess::flush(engine);
            EngineTestAccess::flush(engine);
            std::string last;
            for (const GroupEvent& e : events.all())
            {
                // Each match overwrites the one before, so the newest event wins. An event with
                // empty text resets the result, which then comes back as null JSON.
                if (e.name == "onGroupRxSpeakersChanged")
                    last = e.text;
            }
            return last.empty() ? nlohmann::json() : nlohmann::json::parse(last)["list"];
        }
    };
}
