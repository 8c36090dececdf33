// A group's packet capture files on a private multicast network: what it sends and receives
// reaches them, and a file that does not open (a file server gone) holds up nothing of the group.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/PrivateNetwork.h"
#include "shared/RecordingLogger.h"
#include "shared/TestFiles.h"
#include "shared/net/CaptureReader.h"
#include "tavric/group/GroupCapturePaths.h"
#include "tavric/group/GroupNetworkNodes.h"

using GroupNetworkNodes::freeUdpPort;
using GroupNetworkNodes::groupJson;
using GroupNetworkNodes::kNodeA;
using GroupNetworkNodes::kNodeB;
using GroupNetworkNodes::Node;

namespace
{
    // Waits up to 5 s for the capture thread to have written `payload` to the file.
    bool captured(const std::string& path, const std::string& payload)
    {
        for (int attempt = 0; attempt < 500; ++attempt)
        {
            for (const std::vector<uint8_t>& record : CaptureReader::readCapture(TestFiles::readFile(path)).payloads)
            {
                if (std::string(record.begin(), record.end()) == payload)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // "" when a group's capture files, opened as it joins, hold what it sent and what it received.
    std::string captureFilesHoldTheTraffic()
    {
        RecordingLogger logger(getenv("GROUP_NETWORK_TEST_ECHO_LOG") != nullptr);
        TestFiles::TempDir data("group-capture");
        const int port = freeUdpPort();
        Node a(kNodeA, nullptr, data.file("a"));
        Node b(kNodeB, nullptr, data.file("b"));
        nlohmann::json group = nlohmann::json::parse(groupJson(3, "", port));
        group["txCapture"] = {{"enabled", true}};
        group["rxCapture"] = {{"enabled", true}, {"filePrefix", "run1-"}};
        for (Node* node : {&a, &b})
        {
            node->engine.createGroup(group.dump().c_str());
            node->engine.joinGroup("{g-1}");
            if (!node->events.waitFor("onGroupConnected", "{g-1}"))
                return std::string("not connected");
        }
        a.engine.sendGroupRaw("{g-1}", Engine::Payload{'h', 'e', 'l', 'l', 'o'}, "{}");
        if (!b.events.waitFor([](const GroupEvent& e) { return e.name == "onGroupRawReceived" && e.bytes == "hello"; }))
            return std::string("raw datagram not received");
        const std::string sent = GroupCapturePaths::filePath(data.file("a"), "{g-1}", "", "tx.pcap");
        const std::string received = GroupCapturePaths::filePath(data.file("b"), "{g-1}", "run1-", "rx.pcap");
        if (!captured(sent, "hello"))
            return "not in " + sent;
        if (!captured(received, "hello"))
            return "not in " + received;
        for (const std::string& line : logger.linesStartingWith("I/Group: {"))
        {
            if (line.find("capturing tx to '" + sent + "'") != std::string::npos)
                return std::string();
        }
        return "no line naming " + sent;
    }
}

TEST(GroupCaptureNetworkTest, CaptureFilesHoldWhatAGroupSentAndReceived)
{
    RUN_IN_PRIVATE_NETWORK("", captureFilesHoldTheTraffic);
}

namespace
{
    // The reading end of a capture file that is a FIFO: until it opens, opening the file for
    // writing waits, as it would on a file server that is gone. Opens at the latest on the way out,
    // so that nothing stays stuck.
    class StalledCaptureFile
    {
    public:
        explicit StalledCaptureFile(std::string path) : _path(std::move(path)) {}
        ~StalledCaptureFile()
        {
            release();
            if (_fd >= 0)
                close(_fd);
        }
        bool make() const
        {
            std::filesystem::create_directories(_path.substr(0, _path.rfind('/')));
            return mkfifo(_path.c_str(), 0600) == 0;
        }
        void release()
        {
            if (_fd < 0)
                _fd = open(_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
        // What the writer wrote until it closed the file, or until 5 s passed.
        std::vector<uint8_t> readAll()
        {
            std::vector<uint8_t> bytes;
            uint8_t chunk[4096];
            for (int attempt = 0; attempt < 500; ++attempt)
            {
                const ssize_t got = read(_fd, chunk, sizeof(chunk));
                if (got > 0)
                    bytes.insert(bytes.end(), chunk, chunk + got);
                else if (got == 0 && !bytes.empty())
                    break;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return bytes;
        }

    private:
        std::string _path;
        int _fd = -1;
    };

    // "" when a group whose transmit capture file does not open joins, sends and leaves as ever,
    // and the packets it sent meanwhile reach the file once it opens.
    std::string aStalledCaptureFileHoldsUpNoGroup()
    {
        RecordingLogger logger(getenv("GROUP_NETWORK_TEST_ECHO_LOG") != nullptr);
        TestFiles::TempDir data("group-capture");
        StalledCaptureFile file(GroupCapturePaths::filePath(data.file("a"), "{g-1}", "", "tx.pcap"));
        if (!file.make())
            return std::string("no FIFO");
        const int port = freeUdpPort();
        Node a(kNodeA, nullptr, data.file("a"));
        Node b(kNodeB);
        nlohmann::json captured = nlohmann::json::parse(groupJson(3, "", port));
        captured["txCapture"] = {{"enabled", true}};
        a.engine.createGroup(captured.dump().c_str());
        b.engine.createGroup(groupJson(3, "", port).c_str());
        for (Node* node : {&a, &b})
        {
            node->engine.joinGroup("{g-1}");
            if (!node->events.waitFor("onGroupConnected", "{g-1}"))
            {
                file.release(); // else the engine's stop waits with its join
                return std::string("not connected");
            }
        }
        const std::vector<std::string> sent = {"one", "two", "three"};
        for (const std::string& text : sent)
            a.engine.sendGroupRaw("{g-1}", Engine::Payload(text.begin(), text.end()), "{}");
        if (!b.events.waitFor([](const GroupEvent& e) { return e.name == "onGroupRawReceived" && e.bytes == "three"; }))
            return std::string("raw datagrams not received");
        a.engine.leaveGroup("{g-1}");
        if (!a.events.waitFor("onGroupLeft", "{g-1}"))
            return std::string("did not leave");

        file.release();
        const CaptureReader::Capture capture = CaptureReader::readCapture(file.readAll());
        std::vector<std::string> written;
        for (const std::vector<uint8_t>& record : capture.payloads)
            written.emplace_back(record.begin(), record.end());
        return capture.valid && written == sent ? std::string() : "the file holds " + std::to_string(written.size());
    }
}

TEST(GroupCaptureNetworkTest, AStalledCaptureFileHoldsUpNoGroup)
{
    RUN_IN_PRIVATE_NETWORK("", aStalledCaptureFileHoldsUpNoGroup);
}
