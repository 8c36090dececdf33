// Two engines on one multicast network (a private namespace on lo): A transmits a WAVE file, B
// hears A as a talker and plays what A sent on an application speaker the test reads; priorities
// decide who may talk; B rides out loss and jitter; ffmpeg hears A as any RTP receiver would.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TavricTestPaths.h"
#include "shared/ExecutorTestSupport.h"
#include "shared/PrivateNetwork.h"
#include "shared/RecordingLogger.h"
#include "shared/TestFiles.h"
#include "shared/util/RiffUtils.h"
#include "tavric/EngineTestSupport.h"
#include "tavric/GroupTestSupport.h"
#include "tavric/audio/WaveTestFiles.h"

namespace
{
    const char* const kVoiceNodeA = "{0a0a0a0a-0000-4000-8000-00000000000a}";
    const char* const kVoiceNodeB = "{0b0b0b0b-0000-4000-8000-00000000000b}";
    constexpr int kRate = 16000;
    // One envelope value per 20 ms.
    constexpr size_t kWindow = kRate / 50;

    int speakerControl(int16_t, int16_t, TavricAudioDeviceCtlOp_t op, uintptr_t) { return op == adCreate ? 1 : 0; }

    struct VoiceNode
    {
        GroupEventRecorder events;
        EngineTest::Host host;
        Engine engine{host};
        int speakerId = -1;

        explicit VoiceNode(const char* nodeId, const nlohmann::json& codecModules = nlohmann::json::array())
        {
            engine.performInitialization();
            engine.setGroupNotificationSubscriber(&events);
            nlohmann::json policy = EngineTest::basePolicy();
            policy["networking"]["defaultNic"] = "lo";
            policy["audio"]["enabled"] = true;
            policy["externalCodecs"] = codecModules;
            engine.setPolicy(policy.dump().c_str());
            engine.setUserIdentity((std::string("{\"nodeId\":\"") + nodeId + "\"}").c_str());
            engine.start();
            speakerId = engine.audioDeviceRegister(R"({"samplingRate":16000,"channels":2,"direction":2,"name":"tap"})",
                                                   &speakerControl);
        }
        ~VoiceNode()
        {
            engine.stop();
            engine.performCleanup();
        }
    };

    // Reads the application speaker every 10 ms, as a sound card would, and keeps its left channel.
    class SpeakerTap
    {
    public:
        SpeakerTap(Engine& engine, int deviceId) : _engine(engine), _deviceId(deviceId)
        {
            _reader = std::thread([this] { run(); });
        }
        ~SpeakerTap()
        {
            _stop = true;
            _reader.join();
        }
        std::vector<int16_t> take()
        {
            std::lock_guard<std::mutex> guard(_lock);
            return std::move(_left);
        }

    private:
        void run()
        {
            std::vector<int16_t> block(2 * kRate / 100);
            auto next = std::chrono::steady_clock::now();
            while (!_stop)
            {
                const int got =
                    _engine.audioDeviceReadBuffer(static_cast<int16_t>(_deviceId), 1, block.data(), block.size());
                if (got > 0)
                {
                    std::lock_guard<std::mutex> guard(_lock);
                    for (int i = 0; i + 1 < got; i += 2)
                        _left.push_back(block[static_cast<size_t>(i)]);
                }
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        }
        Engine& _engine;
        const int _deviceId;
        std::atomic<bool> _stop{false};
        std::mutex _lock;
        std::vector<int16_t> _left;
        std::thread _reader;
    };

    int freeVoicePort()
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof(address);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        close(fd);
        return ntohs(address.sin_port);
    }

    // An engine codec number, or -1 with the name of a codec module.
    struct Codec
    {
        int encoder;
        const char* name;
    };

    std::string groupJson(const std::string& id, int port, const Codec& codec, int outputId,
                          const nlohmann::json& changes = nlohmann::json::object())
    {
        nlohmann::json group;
        group["id"] = id;
        group["type"] = 1;
        group["rx"] = {{"address", "239.42.0.9"}, {"port", port}};
        group["tx"] = {{"address", "239.42.0.9"}, {"port", port}};
        group["audio"] = {{"enabled", true}, {"inputId", -1}, {"outputId", outputId}};
        group["txAudio"] = {{"encoder", codec.encoder}, {"encoderName", codec.name}, {"framingMs", 20}};
        // Talkers leave soon after their end, so each round starts without one.
        group["rtpProfile"] = {{"signalledInboundProcessorInactivityMs", 300}, {"inboundProcessorInactivityMs", 500}};
        group.merge_patch(changes);
        return group.dump();
    }

    // A 400 Hz tone whose level steps every 200 ms: its envelope is what the receiver must follow.
    std::vector<int16_t> steppedTone()
    {
        const double levels[] = {0.6, 0.1, 0.4, 0.0, 0.7, 0.2};
        std::vector<int16_t> samples;
        for (double level : levels)
        {
            for (int i = 0; i < kRate / 5; ++i)
            {
                const double t = static_cast<double>(samples.size()) / kRate;
                samples.push_back(static_cast<int16_t>(level * 20000.0 * std::sin(2 * M_PI * 400.0 * t)));
            }
        }
        return samples;
    }

    std::vector<double> envelope(const std::vector<int16_t>& samples)
    {
        std::vector<double> out;
        for (size_t start = 0; start + kWindow <= samples.size(); start += kWindow)
        {
            double sum = 0;
            for (size_t i = start; i < start + kWindow; ++i)
                sum += static_cast<double>(samples[i]) * samples[i];
            out.push_back(std::sqrt(sum / kWindow));
        }
        return out;
    }

    // The best Pearson correlation of the file's envelope with the tap's over every alignment in
    // which the two overlap by at least nine tenths of the file: a tap may lose its last blocks
    // under load (its reads end with the reception), and a bridged stream may open with a short
    // burst and a gap while its target's ring first fills.
    double voiceEnvelopeCorrelation(const std::vector<int16_t>& file, const std::vector<int16_t>& tap)
    {
        const std::vector<double> a = envelope(file);
        const std::vector<double> b = envelope(tap);
        const long fileSize = static_cast<long>(a.size());
        const long tapSize = static_cast<long>(b.size());
        const long needed = (9 * fileSize + 9) / 10;
        double best = -1;
        for (long lag = -fileSize; lag <= tapSize; ++lag)
        {
            // File window i against tap window i + lag.
            const long from = std::max(0L, -lag);
            const long to = std::min(fileSize, tapSize - lag);
            if (to - from < needed)
                continue;
            const double n = static_cast<double>(to - from);
            double ma = 0, mb = 0;
            for (long i = from; i < to; ++i)
            {
                ma += a[static_cast<size_t>(i)];
                mb += b[static_cast<size_t>(i + lag)];
            }
            ma /= n;
            mb /= n;
            double sab = 0, saa = 0, sbb = 0;
            for (long i = from; i < to; ++i)
            {
                const double da = a[static_cast<size_t>(i)] - ma;
                const double db = b[static_cast<size_t>(i + lag)] - mb;
                sab += da * db;
                saa += da * da;
                sbb += db * db;
            }
            if (saa > 0 && sbb > 0)
                best = std::max(best, sab / std::sqrt(saa * sbb));
        }
        return best;
    }

    // `receiverChanges` patch B's group.
    bool joinBoth(VoiceNode& a, VoiceNode& b, const std::string& id, int port, const Codec& codec,
                  const nlohmann::json& changes = nlohmann::json::object(),
                  const nlohmann::json& receiverChanges = nlohmann::json::object())
    {
        nlohmann::json receiver = changes;
        receiver.merge_patch(receiverChanges);
        a.engine.createGroup(groupJson(id, port, codec, -1, changes).c_str());
        b.engine.createGroup(groupJson(id, port, codec, b.speakerId, receiver).c_str());
        for (VoiceNode* node : {&a, &b})
        {
            node->engine.joinGroup(id.c_str());
            if (!node->events.waitFor("onGroupConnected", id))
                return false;
        }
        return true;
    }

    std::string txParams(int priority, const std::string& uri, int repeats)
    {
        nlohmann::json params;
        params["priority"] = priority;
        params["alias"] = "alpha";
        params["includeNodeId"] = true;
        if (!uri.empty())
            params["audioUri"] = {{"uri", uri}, {"repeatCount", repeats}};
        return params.dump();
    }

    // "" when B hears A's file through the codec from start to end.
    std::string carryFile(VoiceNode& a, VoiceNode& b, const std::string& wave, const Codec& codec)
    {
        const std::string id = "{voice-" + std::to_string(codec.encoder) + codec.name + "}";
        if (!joinBoth(a, b, id, freeVoicePort(), codec))
            return id + " not connected";
        SpeakerTap tap(b.engine, b.speakerId);
        a.engine.beginGroupPcmPowerTracking(id.c_str());
        b.engine.beginGroupPcmPowerTracking(id.c_str());
        a.engine.beginGroupTxAdvanced(id.c_str(), txParams(1, "file://" + wave, 0).c_str(), false);
        GroupEvent talkers;
        if (!b.events.waitFor("onGroupRxStarted", id))
            return id + ": no rx started";
        if (!b.events.waitFor(
                [&](const GroupEvent& e) {
                    return e.name == "onGroupRxSpeakersChanged" && e.id == id && !e.text.empty();
                },
                &talkers))
            return id + ": no talker list";
        const nlohmann::json list = nlohmann::json::parse(talkers.text)["list"];
        if (list.size() != 1 || list[0]["alias"] != "alpha" ||
            strcasecmp(list[0]["nodeId"].get<std::string>().c_str(), kVoiceNodeA) != 0)
            return id + ": talker list " + talkers.text;
        if (!a.events.waitFor("onGroupTxEnded", id))
            return id + ": A's transmission never ended";
        if (!b.events.waitFor("onGroupRxEnded", id))
            return id + ": no rx ended";
        // What A sent and B played shows in their power windows.
        auto power = [&id](VoiceNode& node, bool input) {
            return EngineTest::onMainQueue(node.engine, [&] {
                Group* group = node.engine.getGroup(id.c_str());
                return input ? group->getInputPcmPower() : group->getOutputPcmPower();
            });
        };
        if (power(a, true) <= 0 || power(b, false) <= 0)
            return id + ": no power tracked";
        const std::vector<int16_t> heard = tap.take();
        const double correlation = voiceEnvelopeCorrelation(steppedTone(), heard);
        a.engine.deleteGroup(id.c_str());
        b.engine.deleteGroup(id.c_str());
        // The deleted group gave its speaker back.
        EngineTestAccess::flush(b.engine);
        if (b.engine.getSpeaker(static_cast<int16_t>(b.speakerId), 1) != nullptr)
            return id + ": the speaker outlived its group";
        if (correlation < 0.8)
            return id + ": envelope correlation " + std::to_string(correlation) + " over " +
                   std::to_string(heard.size()) + " samples";
        return std::string();
    }

    std::string filesTravelThroughEachCodec()
    {
        RecordingLogger logger(getenv("GROUP_NETWORK_TEST_ECHO_LOG") != nullptr);
        TestFiles::TempDir dir("voice");
        const std::string wave = dir.file("tone.wav");
        WaveTestFiles::writeWave(wave, steppedTone(), kRate, 1);
        // The codec module the loader tests use: 8 kHz mono, one byte a sample.
        const nlohmann::json modules = nlohmann::json::array(
            {{{"name", "ext-good"}, {"file", std::string(TAVRIC_TEST_MODULE_DIR) + "/test-codec-module-good.so"}}});
        VoiceNode a(kVoiceNodeA, modules);
        VoiceNode b(kVoiceNodeB, modules);
        // Opus at 8000 bit/s, G.711 mu-law, CVSD, the MELPe stand-in at 2400 bit/s, the module.
        for (const Codec& codec : {Codec{21, ""}, Codec{1, ""}, Codec{60, ""}, Codec{52, ""}, Codec{-1, "ext-good"}})
        {
            const std::string failure = carryFile(a, b, wave, codec);
            if (!failure.empty())
                return failure;
        }
        return std::string();
    }
}

namespace
{
    // Real-time audio of several engines in one process: a machine loaded enough to starve one
    // run of audio (its envelope correlation falls short) gets one more run. Audio that is wrong
    // fails both, and any other failure counts at once.
    std::string withOneRerunForStarvedAudio(const std::function<std::string()>& row)
    {
        const std::string first = runInPrivateNetwork("", row);
        if (first.find("envelope correlation") == std::string::npos)
            return first;
        const std::string second = runInPrivateNetwork("", row);
        return second.empty() ? second : first + ", then " + second;
    }
}

// A second and a half of audio per codec, played in real time: about eight seconds in all.
TEST(GroupVoiceNetworkTest, AFileSentByOneNodeIsHeardByTheOtherThroughEachCodec)
{
    EXPECT_EQ("", withOneRerunForStarvedAudio(filesTravelThroughEachCodec));
}

namespace
{
    // "" when a higher priority begins over a running talker, and an equal one is held off in
    // the hang time after the talker's last audio.
    std::string priorityDecidesWhoTalks()
    {
        RecordingLogger logger(getenv("GROUP_NETWORK_TEST_ECHO_LOG") != nullptr);
        TestFiles::TempDir dir("voice");
        const std::string wave = dir.file("tone.wav");
        WaveTestFiles::writeWave(wave, steppedTone(), kRate, 1);
        VoiceNode a(kVoiceNodeA);
        VoiceNode b(kVoiceNodeB);
        const std::string id = "{prio}";
        if (!joinBoth(a, b, id, freeVoicePort(), Codec{1, ""}))
            return "not connected";
        a.engine.beginGroupTxAdvanced(id.c_str(), txParams(1, "file://" + wave, 5).c_str(), false);
        if (!b.events.waitFor("onGroupRxStarted", id))
            return "B hears nothing";
        b.engine.beginGroupTxAdvanced(id.c_str(), txParams(5, "file://" + wave, 5).c_str(), false);
        GroupEvent started;
        if (!b.events.find("onGroupTxStarted", id, &started) ||
            nlohmann::json::parse(started.text)["groupTxDetail"]["status"] != 1)
            return "B did not begin over A: " + started.text;
        GroupEvent usurped;
        if (!a.events.find("onGroupTxUsurpedByPriority", id, &usurped))
            return "A kept talking under B";
        if (!a.events.waitFor("onGroupTxEnded", id))
            return "A's transmission did not end";
        if (!a.events.waitFor("onGroupRxStarted", id))
            return "A does not hear B";
        // B stops; A at B's priority right after is held off by the hang time.
        b.engine.endGroupTx(id.c_str());
        if (!b.events.waitFor("onGroupTxEnded", id))
            return "B's transmission did not end";
        // B's trailer has reached A once A's talker list empties (it listed only B).
        if (!a.events.waitFor(
                [&](const GroupEvent& e) { return e.name == "onGroupRxSpeakersChanged" && e.text.empty(); }))
            return "A never saw B's end";
        a.engine.beginGroupTxAdvanced(id.c_str(), txParams(5, "file://" + wave, 0).c_str(), false);
        GroupEvent failed;
        if (!a.events.find("onGroupTxFailed", id, &failed))
            return "A began inside the hang time";
        const nlohmann::json detail = nlohmann::json::parse(failed.text)["groupTxDetail"];
        if (detail["status"] != -7 || detail["nonFdxMsHangRemaining"].get<int64_t>() <= 0 ||
            detail["nonFdxMsHangRemaining"].get<int64_t>() > 750)
            return "A's refusal " + failed.text;
        return std::string();
    }
}

TEST(GroupVoiceNetworkTest, AHigherPriorityBeginsOverATalkerAndAnEqualOneWaitsOutTheHangTime)
{
    EXPECT_EQ("", runInPrivateNetwork("", priorityDecidesWhoTalks));
}

namespace
{
    size_t linesContaining(RecordingLogger& logger, const char* text)
    {
        size_t count = 0;
        for (const std::string& line : logger.lines())
            count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }

    // "" when B, dropping 5% of what arrives and holding packets up to 40 ms, conceals the gaps
    // of a 60 ms Opus stream and never resets its jitter buffer as out of sync.
    std::string opusRidesOutLossAndJitter()
    {
        // The child's own environment: the jitter buffer logs each concealed packet.
        setenv("TAVRIC_JB_LOG_DETAILED", "1", 1);
        RecordingLogger logger(getenv("GROUP_NETWORK_TEST_ECHO_LOG") != nullptr);
        TestFiles::TempDir dir("voice");
        const std::string wave = dir.file("tone.wav");
        WaveTestFiles::writeWave(wave, steppedTone(), kRate, 1);
        VoiceNode a(kVoiceNodeA);
        VoiceNode b(kVoiceNodeB);
        const std::string id = "{impaired}";
        const nlohmann::json opus60 = {{"txAudio", {{"framingMs", 60}}}};
        const nlohmann::json impaired = {{"rxImpairment", {{"lossPercentage", 5}, {"jitterMs", 40}}}};
        if (!joinBoth(a, b, id, freeVoicePort(), Codec{21, ""}, opus60, impaired))
            return "not connected";
        SpeakerTap tap(b.engine, b.speakerId);
        // The tone four times: about 80 packets, so some are lost.
        a.engine.beginGroupTxAdvanced(id.c_str(), txParams(1, "file://" + wave, 3).c_str(), false);
        if (!b.events.waitFor("onGroupRxStarted", id))
            return "B hears nothing";
        // Each wait gives up after 5 s; the file plays for 4.8.
        bool ended = false;
        for (int attempt = 0; attempt < 3 && !ended; ++attempt)
            ended = a.events.waitFor("onGroupTxEnded", id);
        if (!ended)
            return "A's transmission never ended";
        if (!b.events.waitFor("onGroupRxEnded", id))
            return "no rx ended";
        const size_t dropped = linesContaining(logger, "enforced rx loss impairment - dropping packet");
        const size_t concealed = linesContaining(logger, "#JB# plc_fill");
        const size_t resets = linesContaining(logger, "out-of-sync");
        const std::vector<int16_t> heard = tap.take();
        const double correlation = voiceEnvelopeCorrelation(steppedTone(), heard);
        const std::string figures = "dropped " + std::to_string(dropped) + ", concealed " + std::to_string(concealed) +
                                    ", resets " + std::to_string(resets) + ", correlation " +
                                    std::to_string(correlation);
        if (linesContaining(logger, "enforced rx jitter impairment") == 0)
            return "no packet was held up: " + figures;
        // A lost packet between two received ones is concealed; only a run lost with the
        // trailer or the first packet is not.
        if (resets != 0 || (dropped > 0 && concealed == 0) || correlation < 0.8)
            return figures;
        return std::string();
    }
}

// Five seconds of audio played in real time.
TEST(GroupVoiceNetworkTest, OpusGapsAreConcealedUnderLossAndJitterWithoutAResync)
{
    EXPECT_EQ("", runInPrivateNetwork("", opusRidesOutLossAndJitter));
}

namespace
{
    // The command the README shows: ffmpeg records `seconds` of what the SDP file describes, from
    // the first packet on, into a WAVE file, then ends.
    std::vector<std::string> ffmpegRecorder(const std::string& sdp, const std::string& seconds, const std::string& wave)
    {
        return {"ffmpeg",
                "-nostdin",
                "-hide_banner",
                "-loglevel",
                "error",
                "-protocol_whitelist",
                "file,udp,rtp",
                "-i",
                sdp,
                "-t",
                seconds,
                "-ar",
                "16000",
                "-ac",
                "1",
                "-fflags",
                "+bitexact",
                "-y",
                wave};
    }

    pid_t spawn(const std::vector<std::string>& command)
    {
        std::vector<char*> argv;
        for (const std::string& word : command)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ? -1 : pid;
    }

    // True when the recorder ended well within 5 s; one that does not is killed.
    bool awaitRecorder(pid_t pid)
    {
        int status = 0;
        for (int waited = 0; waited < 500; ++waited)
        {
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }

    // True once the process has a UDP socket bound to the port, read from its own namespace's table.
    bool listensOn(pid_t pid, int port)
    {
        const std::string process = "/proc/" + std::to_string(pid);
        std::set<std::string> sockets;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(process + "/fd", error))
        {
            const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
            if (target.rfind("socket:[", 0) == 0)
                sockets.insert(target.substr(8, target.size() - 9));
        }
        std::ifstream table(process + "/net/udp");
        std::string line;
        while (std::getline(table, line))
        {
            unsigned localPort = 0;
            char inode[32] = {};
            if (sscanf(line.c_str(), " %*d: %*8X:%4X %*8X:%*4X %*X %*X:%*X %*X:%*X %*X %*u %*u %31s", &localPort,
                       inode) == 2 &&
                static_cast<int>(localPort) == port && sockets.count(inode) != 0)
                return true;
        }
        return false;
    }

    // "" when ffmpeg, told only what an SDP file says, records a clear G.711 transmission whose
    // envelope follows the file.
    std::string anIndependentReceiverRecordsTheGroup()
    {
        RecordingLogger logger(getenv("GROUP_NETWORK_TEST_ECHO_LOG") != nullptr);
        TestFiles::TempDir dir("voice");
        const std::string wave = dir.file("tone.wav");
        WaveTestFiles::writeWave(wave, steppedTone(), kRate, 1);
        // The namespace is private, so a fixed even port is free (ffmpeg takes the next for RTCP).
        const int port = 40000;
        const std::string sdp = dir.file("group.sdp");
        {
            std::ofstream out(sdp);
            out << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=tavric group\r\nc=IN IP4 239.42.0.9\r\nt=0 0\r\n"
                << "m=audio " << port << " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
        }
        VoiceNode a(kVoiceNodeA);
        const std::string id = "{clear}";
        // Only RTP audio on the port: no TX-begin notices and no ranger packets.
        const nlohmann::json audioOnly = {{"txAudio", {{"startTxNotifications", 0}}},
                                          {"rangerPackets", {{"count", 0}}}};
        a.engine.createGroup(groupJson(id, port, Codec{1, ""}, -1, audioOnly).c_str());
        a.engine.joinGroup(id.c_str());
        if (!a.events.waitFor("onGroupConnected", id))
            return "not connected";
        const std::string heardFile = dir.file("heard.wav");
        // Two plays of the file (2.4 s) from the first packet ffmpeg hears: three plays are sent,
        // so ffmpeg may join up to a play late.
        const pid_t recorder = spawn(ffmpegRecorder(sdp, "2.4", heardFile));
        if (recorder < 0)
            return "cannot run ffmpeg (tools/setup-debian.sh installs it)";
        // A loaded machine may take seconds to start ffmpeg, which then heard too little of the
        // transmission to end; it joins the group right after it binds the port.
        if (!eventually([&] { return listensOn(recorder, port); }, std::chrono::seconds(20)))
        {
            awaitRecorder(recorder);
            return "ffmpeg never listened on the group's port";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        a.engine.beginGroupTxAdvanced(id.c_str(), txParams(1, "file://" + wave, 2).c_str(), false);
        if (!a.events.waitFor("onGroupTxEnded", id))
            return "the transmission never ended";
        if (!awaitRecorder(recorder))
            return "ffmpeg failed";
        RiffUtils::WaveContents heard;
        if (!RiffUtils::readWaveFile(heardFile.c_str(), nullptr, false, true, heard) || heard.channels != 1 ||
            heard.sampleRate != kRate)
            return "ffmpeg wrote no readable 16 kHz mono file";
        const double correlation = voiceEnvelopeCorrelation(steppedTone(), heard.samples);
        if (correlation < 0.9)
            return "envelope correlation " + std::to_string(correlation) + " over " +
                   std::to_string(heard.samples.size()) + " samples";
        return std::string();
    }
}

// Three plays of the file in real time: about four seconds.
TEST(GroupVoiceNetworkTest, AnIndependentRtpReceiverRecordsAClearG711Transmission)
{
    EXPECT_EQ("", runInPrivateNetwork("", anIndependentReceiverRecordsTheGroup));
}

namespace
{
    const char* const kNodeBridge = "{0c0c0c0c-0000-4000-8000-00000000000c}";
    const char* const kNodeListener = "{0d0d0d0d-0000-4000-8000-00000000000d}";
    const char* const kNodeSecond = "{0e0e0e0e-0000-4000-8000-00000000000e}";

    // A group of the bridge tests: full duplex, so two talkers on G1 may talk at once, and the
    // bridge's way of re-sending into it.
    std::string bridgeGroupJson(const std::string& id, int port, int outputId, int bridgeMode)
    {
        nlohmann::json group = nlohmann::json::parse(groupJson(id, port, Codec{1, ""}, outputId));
        group["txAudio"]["fdx"] = true;
        group["bridgeTargetOutputDetail"] = {{"mode", bridgeMode},
                                             {"mixedStreamTxParams", {{"alias", "bridge"}, {"priority", 1}}}};
        return group.dump();
    }

    bool createAndJoin(VoiceNode& node, const std::string& id, const std::string& json)
    {
        node.engine.createGroup(json.c_str());
        node.engine.joinGroup(id.c_str());
        return node.events.waitFor("onGroupConnected", id);
    }

    std::string withAlias(const std::string& params, const char* alias)
    {
        nlohmann::json parsed = nlohmann::json::parse(params);
        parsed["alias"] = alias;
        return parsed.dump();
    }

    // The talker lists a node reported for a group, non-empty ones only.
    std::vector<nlohmann::json> talkerLists(VoiceNode& node, const std::string& id)
    {
        std::vector<nlohmann::json> lists;
        for (const GroupEvent& e : node.events.all())
        {
            if (e.name == "onGroupRxSpeakersChanged" && e.id == id && !e.text.empty())
                lists.push_back(nlohmann::json::parse(e.text)["list"]);
        }
        return lists;
    }

    // "" when the talkers of G1 reach C on G2 through B's bridge: in multistream mode each as
    // itself (alias and node id kept), in mixed-stream mode all as the one stream of the bridge.
    std::string bridgeCarriesTalkers(int bridgeMode)
    {
        RecordingLogger logger(getenv("GROUP_NETWORK_TEST_ECHO_LOG") != nullptr);
        TestFiles::TempDir dir("voice");
        const std::string wave = dir.file("tone.wav");
        WaveTestFiles::writeWave(wave, steppedTone(), kRate, 1);
        VoiceNode a(kVoiceNodeA);
        VoiceNode second(kNodeSecond);
        VoiceNode b(kNodeBridge);
        VoiceNode c(kNodeListener);
        const std::string g1 = "{bridge-g1}";
        const std::string g2 = "{bridge-g2}";
        const int p1 = freeVoicePort();
        const int p2 = freeVoicePort();
        if (!createAndJoin(a, g1, bridgeGroupJson(g1, p1, -1, 0)) ||
            !createAndJoin(second, g1, bridgeGroupJson(g1, p1, -1, 0)) ||
            !createAndJoin(b, g1, bridgeGroupJson(g1, p1, -1, 0)) ||
            !createAndJoin(b, g2, bridgeGroupJson(g2, p2, -1, bridgeMode)) ||
            !createAndJoin(c, g2, bridgeGroupJson(g2, p2, c.speakerId, 0)))
            return "not connected";
        b.engine.createBridge(nlohmann::json{{"id", "b"}, {"groups", {g1, g2}}}.dump().c_str());
        SpeakerTap tap(c.engine, c.speakerId);
        const bool mixed = bridgeMode == 2;
        a.engine.beginGroupTxAdvanced(g1.c_str(), txParams(1, "file://" + wave, 0).c_str(), false);
        if (mixed)
            second.engine.beginGroupTxAdvanced(g1.c_str(),
                                               withAlias(txParams(1, "file://" + wave, 0), "second").c_str(), false);
        if (!c.events.waitFor("onGroupRxStarted", g2))
            return "C hears nothing on G2";
        if (!a.events.waitFor("onGroupTxEnded", g1) || (mixed && !second.events.waitFor("onGroupTxEnded", g1)))
            return "a transmission on G1 never ended";
        if (!c.events.waitFor("onGroupRxEnded", g2))
            return "C's reception never ended";
        const std::vector<nlohmann::json> lists = talkerLists(c, g2);
        if (lists.empty())
            return "C saw no talker";
        std::set<uint32_t> ssrcs;
        for (const nlohmann::json& list : lists)
        {
            if (list.size() != 1)
                return "C listed " + list.dump();
            ssrcs.insert(list[0]["ssrc"].get<uint32_t>());
            if (mixed ? list[0]["alias"] != "bridge"
                      : list[0]["alias"] != "alpha" ||
                            strcasecmp(list[0]["nodeId"].get<std::string>().c_str(), kVoiceNodeA) != 0)
                return "C's talker " + list.dump();
        }
        if (ssrcs.size() != 1)
            return "C heard " + std::to_string(ssrcs.size()) + " streams";
        // What B re-sends on G2 comes back to it and is its own, not a talker to bridge back.
        if (!talkerLists(b, g2).empty())
            return "B took its own stream on G2 for a talker";
        if (mixed)
        {
            // The one stream carried two talkers at once.
            bool both = false;
            for (const nlohmann::json& list : talkerLists(b, g1))
                both = both || list.size() == 2;
            if (!both)
                return "B never heard both talkers at once";
        }
        std::vector<int16_t> heard = tap.take();
        const double correlation = voiceEnvelopeCorrelation(steppedTone(), heard);
        if (!mixed && correlation < 0.8)
            return "envelope correlation " + std::to_string(correlation) + " over " + std::to_string(heard.size()) +
                   " samples";
        return std::string();
    }
}

TEST(GroupVoiceNetworkTest, ABridgeCarriesATalkerIntoTheOtherGroupAsItself)
{
    EXPECT_EQ("", withOneRerunForStarvedAudio([] { return bridgeCarriesTalkers(1); }));
}

TEST(GroupVoiceNetworkTest, AMixedStreamBridgeCarriesTwoTalkersAsOneStream)
{
    EXPECT_EQ("", runInPrivateNetwork("", [] { return bridgeCarriesTalkers(2); }));
}
