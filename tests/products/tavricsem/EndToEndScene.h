/*
 * Drives the service and the nodes as real child processes and judges them by the descriptor lines
 * the nodes print. Scene::start() prepares a temporary directory with certificate, group files and
 * configuration, launches the service, waits for its groups and then launches the nodes. After
 * that, step() sends a command and waits for a matching descriptor, which parseDescriptor() turns
 * from text into a struct; runLifecycleOn() strings such steps together. Failures gather in one
 * string that also decides whether the directory is kept. finish() comes last, since it ends the
 * processes and reads their stderr files.
 */
#pragma once

// The processes of an end-to-end run: tavricsemd and two demo nodes on four groups (presence and
// audio, each in the clear and encrypted), the steps the nodes take and the checks of what they print.

#include "ServiceProcesses.h"
#include "TavricTestPaths.h"
#include "tavricsem/SemaphoreMessage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <netinet/in.h>
#include <sys/socket.h>

namespace EndToEnd
{
    using Json = nlohmann::json;
    using namespace std::chrono_literals;

    // Upper bound for one step's wait. It has to cover the slowest step, the lapse of a token with
    // refresh=2000 after its refreshing stops.
    constexpr auto kStepTimeout = 4000ms;

    struct TestGroup
    {
        // Goes into the group files and the nodes' commands, and is compared as text with the id
        // in their output, so the braces belong to it.
        std::string id;
        int type; // 1 audio, 2 presence
        // Empty means in the clear: start() then leaves cryptoPassword out of the entry.
        std::string password;
        std::string semaphore; // used on this group only
    };

    // Presence and audio, each in the clear and encrypted.
    inline const std::vector<TestGroup> kGroups = {
        {"{e2e00000-0000-4000-8000-000000000001}", 2, "", "PRESENCE-CLEAR"},
        {"{e2e00000-0000-4000-8000-000000000002}", 2, "A1BA13C7DCAF8846544503BE9A28BE30", "PRESENCE-SECRET"},
        {"{e2e00000-0000-4000-8000-000000000003}", 1, "", "AUDIO-CLEAR"},
        {"{e2e00000-0000-4000-8000-000000000004}", 1, "0F990EDB3DFB4DA61846ACE75EA20F85", "AUDIO-SECRET"},
    };

    // One printed descriptor. owners and deadlines run in parallel: deadlines[i] is the time, in
    // milliseconds, until which owners[i] holds the semaphore.
    struct Descriptor
    {
        std::string group;
        std::string semaphore;
        uint64_t waiting = 0;
        std::vector<std::string> owners;
        std::vector<uint64_t> deadlines;
    };

    // A node's output line "descriptor group=<id> ... json=<descriptor>".
    inline bool parseDescriptor(const std::string& line, Descriptor& out)
    {
        // The prefix is 17 characters long, which is where the group id starts below. For
        // "descriptor group=G1 json={...}" the next space is at 19, so the id is substr(17, 2),
        // "G1", and the JSON starts 6 characters after " json=" was found.
        if (line.rfind("descriptor group=", 0) != 0)
            return false;
        const size_t groupEnd = line.find(' ', 17);
        const size_t json = line.find(" json=");
        if (groupEnd == std::string::npos || json == std::string::npos)
            return false;
        // With exceptions turned off, broken JSON yields a discarded value instead of a throw, so
        // a garbled line does not abort the wait that is scanning it.
        const auto descriptor = SemaphoreMessage::readDescriptor(Json::parse(line.substr(json + 6), nullptr, false));
        if (!descriptor)
            return false;
        // The vectors below are appended to, so a reused struct must be emptied first. On a false
        // return `out` keeps its old content.
        out = Descriptor{};
        out.group = line.substr(17, groupEnd - 17);
        out.semaphore = descriptor->id;
        out.waiting = descriptor->waiting;
        for (const SemaphoreMessage::Owner& owner : descriptor->owners)
        {
            out.owners.push_back(owner.token);
            out.deadlines.push_back(owner.untilMs);
        }
        return true;
    }

    // Binds to port 0 so that the kernel picks a port, then reads the number back. The socket is
    // closed again, so the number is not reserved for the caller; 0 means that bind or getsockname
    // failed.
    inline int freeUdpPort()
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof(address);
        int port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        close(fd);
        return port;
    }

    // The temporary stream is closed at the end of the statement, so the text has been handed to
    // the system before a process that reads the file is launched.
    inline void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    // The last `count` lines, indented for a failure message. With 30 lines and a count of 12 it
    // starts at index 18; with fewer lines than `count` it starts at 0, which also keeps the
    // unsigned subtraction from wrapping.
    inline std::string tail(ChildProcess& process, size_t count)
    {
        const std::vector<std::string> lines = process.lines();
        std::string text;
        for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
            text += "    " + lines[i] + "\n";
        return text;
    }

    // The processes of one run and the checks of its steps; failures collect as text.
    class Scene
    {
    public:
        // Changes a group's entry before it is written: `forNodes` tells the nodes' copy from the
        // service's, so the two can differ in what only one side needs.
        using Decorate = std::function<void(Json& entry, size_t index, bool forNodes)>;

        explicit Scene(Decorate decorate = nullptr) : _decorate(std::move(decorate))
        {
            // mkdtemp overwrites the X characters in place, so this must be a writable array. If
            // it fails, _dir stays empty and start() reports it, as a constructor has no result to
            // return.
            char pattern[] = "/tmp/tavricsem-e2e-XXXXXX";
            if (mkdtemp(pattern) != nullptr)
                _dir = pattern;
        }

        ~Scene()
        {
            // The process objects go before the directory that holds their configuration and
            // stderr files. After a failure the directory stays, because the messages point to
            // files in it.
            _nodes.clear();
            _service.reset();
            std::error_code ignored;
            if (!_dir.empty() && failures.empty())
                std::filesystem::remove_all(_dir, ignored);
        }

        // Empty means the run has passed so far. Steps append here and carry on, so one run can
        // report several failures.
        std::string failures;
        // Every process takes the UDP stream a relay offers.
        bool udpStreaming = false;

        // Stops at the first failure and returns false with the reason in `failures`. udpStreaming
        // has to be set before this call, since it is read here for both the configuration and the
        // nodes' arguments.
        bool start()
        {
            if (_dir.empty())
                return fail("no temporary directory");
            // A throwaway self-signed certificate, used by the service and both nodes. openssl's
            // own messages are discarded, so its exit status is what tells success.
            const std::string identity = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                         "-days 2 -subj /CN=tavricsem-e2e -keyout " +
                                         _dir + "/identity.key -out " + _dir + "/identity.crt 2>/dev/null";
            if (std::system(identity.c_str()) != 0)
                return fail("cannot make the identity certificate");

            Json groups = Json::array();
            Json nodeGroups = Json::array();
            int n = 0;
            for (const TestGroup& group : kGroups)
            {
                const int port = freeUdpPort();
                const std::string address = "239.192.99." + std::to_string(++n);
                Json entry = {{"id", group.id},
                              {"name", group.semaphore},
                              {"type", group.type},
                              {"rx", {{"address", address}, {"port", port}}},
                              {"tx", {{"address", address}, {"port", port}}}};
                if (!group.password.empty())
                    entry["cryptoPassword"] = group.password;
                // The double braces make an object, {"encoder": 1}; a single pair would make the
                // array ["encoder", 1].
                if (group.type == 1)
                    entry["txAudio"] = {{"encoder", 1}};
                // Copied before decorating, so a change to one side's entry does not leak into the
                // other's.
                Json nodeEntry = entry;
                if (_decorate)
                {
                    // groups.size() is the index of the current group, 0 to 3 as in kGroups,
                    // because the entry is pushed only after both calls.
                    _decorate(entry, groups.size(), false);
                    _decorate(nodeEntry, groups.size(), true);
                }
                groups.push_back(entry);
                nodeGroups.push_back(nodeEntry);
            }
            writeFile(_dir + "/groups.json", Json{{"groups", groups}}.dump(2));
            writeFile(_dir + "/node-groups.json", Json{{"groups", nodeGroups}}.dump(2));
            const Json configuration = {
                {"id", "e2e"},
                // Its own semaphore: scenes of parallel test runs share the id.
                {"configurationCheckSignalName", "tavricsem-e2e." + _dir.substr(_dir.find_last_of('/') + 1) + ".${id}"},
                {"groupsConfigurationFileName", _dir + "/groups.json"},
                {"groupsConfigurationFileCheckSecs", 30},
                {"enginePolicy",
                 {{"dataDirectory", _dir + "/service-data"},
                  {"networking", {{"defaultNic", "lo"}, {"nhUdpStreaming", {{"enabled", udpStreaming}}}}},
                  {"security",
                   {{"certificate",
                     {{"certificate", "@file://" + _dir + "/identity.crt"},
                      {"key", "@file://" + _dir + "/identity.key"}}}}}}}};
            writeFile(_dir + "/tavricsemd.json", configuration.dump(2));

            // The stderr file name has to stay in step with finish(), which looks for
            // service.stderr.
            _service = std::make_unique<ChildProcess>(
                std::vector<std::string>{TAVRICSEMD_BINARY, "-cfg:" + _dir + "/tavricsemd.json", "-nosyslog", "-ll:4"},
                _dir + "/service.stderr");
            for (const TestGroup& group : kGroups)
            {
                const std::string connected = "onGroupConnected : '" + group.id + "'";
                if (_service
                        ->waitForLine(
                            0, [&](const std::string& line) { return line.find(connected) != std::string::npos; },
                            15000ms)
                        .empty())
                    return fail("the service did not connect group " + group.id + "\n" + tail(*_service, 30));
            }
            for (const char* name : {"a", "b"})
            {
                std::vector<std::string> arguments{
                    TAVRICSEM_NODE_BINARY,  "--group", _dir + "/node-groups.json", "--cert",
                    _dir + "/identity.crt", "--key",   _dir + "/identity.key",     "--stdin",
                    "--quit-after",         "90"};
                if (udpStreaming)
                    arguments.push_back("--udp-streaming");
                // finish() builds the same "node-a" and "node-b" file names.
                auto node = std::make_unique<ChildProcess>(arguments, _dir + "/node-" + name + ".stderr");
                if (node->waitForLine(
                            0, [](const std::string& line) { return line == "ready"; }, 15000ms)
                        .empty())
                    return fail(std::string("node ") + name + " did not get ready\n" + tail(*node, 20));
                // Stored once ready; a node that fails to get there is destroyed on the early
                // return and stays unknown to node().
                _nodes[name] = std::move(node);
            }
            return true;
        }

        // Throws std::out_of_range for a name that start() has not stored, so call it after a
        // successful start.
        ChildProcess& node(const std::string& name) { return *_nodes.at(name); }
        // Valid once start() has launched the service; before that there is no object to refer to.
        ChildProcess& service() { return *_service; }

        // The nodes quit, the service stops on SIGTERM: each must exit with 0 and without a
        // sanitizer's report.
        void finish()
        {
            // The names double as the stems of the stderr files read below.
            std::vector<std::pair<std::string, int>> exits;
            // Both nodes are told to quit before either is waited for, so they shut down side by
            // side. The service is stopped after them and is still there while they leave.
            for (auto& [name, process] : _nodes)
                process->send("quit");
            for (auto& [name, process] : _nodes)
                exits.emplace_back("node-" + name, process->stop(10000ms, false));
            exits.emplace_back("service", _service->stop(15000ms));
            for (const auto& [name, status] : exits)
            {
                if (status != 0)
                    fail(name + " exited with " + std::to_string(status));
                std::ifstream file(_dir + "/" + name + ".stderr");
                for (std::string line; std::getline(file, line);)
                {
                    // Sanitizer reports name the tool, as in "AddressSanitizer", while undefined
                    // behaviour shows as "runtime error". The first hit per process is enough,
                    // since the message names the file with the rest.
                    if (line.find("Sanitizer") != std::string::npos || line.find("runtime error") != std::string::npos)
                    {
                        fail(name + " reported: " + line + " (see " + _dir + "/" + name + ".stderr)");
                        break;
                    }
                }
            }
        }

        // Sends `command` to `name` and waits until `observer` prints a descriptor of `semaphore` on
        // `group` with exactly these owners and this waiting count; returns it.
        Descriptor step(const std::string& name, const std::string& command, const std::string& observer,
                        const std::string& group, const std::string& semaphore, const std::vector<std::string>& owners,
                        uint64_t waiting)
        {
            ChildProcess& watcher = node(observer);
            // Taken before the command is sent: a quick answer cannot slip past, and a descriptor
            // printed earlier cannot satisfy this step.
            const size_t from = watcher.lineCount();
            // An empty command makes the step a pure wait for a fresh descriptor; `name` is then
            // not looked up and may be empty.
            if (!command.empty())
                node(name).send(command);
            Descriptor found;
            const std::string line = watcher.waitForLine(
                from,
                [&](const std::string& text) {
                    Descriptor d;
                    // The owners are compared as lists, so their order counts too.
                    return parseDescriptor(text, d) && d.group == group && d.semaphore == semaphore &&
                           d.owners == owners && d.waiting == waiting;
                },
                kStepTimeout);
            // The failure is recorded and an empty Descriptor returned, so callers must check
            // deadlines before indexing it.
            if (line.empty())
            {
                std::ostringstream expected;
                for (const std::string& owner : owners)
                    expected << owner << " ";
                fail("after '" + command + "' on node " + name + ", node " + observer + " saw no descriptor of " +
                     semaphore + " on " + group + " with owners [ " + expected.str() + "] and " +
                     std::to_string(waiting) + " waiting; its last lines:\n" + tail(watcher, 12));
            }
            else
                parseDescriptor(line, found);
            return found;
        }

        // Returns false so that start() can record the reason and leave in one statement.
        bool fail(const std::string& what)
        {
            failures += what + "\n";
            return false;
        }

        // Every descriptor either node printed, in order.
        std::vector<Descriptor> descriptorsSeenBy(const std::string& name)
        {
            // Covers the output since the node was launched, unlike step(), which looks at new
            // lines.
            std::vector<Descriptor> seen;
            for (const std::string& line : node(name).lines())
            {
                Descriptor d;
                if (parseDescriptor(line, d))
                    seen.push_back(d);
            }
            return seen;
        }

    private:
        const Decorate _decorate;
        // Empty when no directory could be made. Its last component also goes into the
        // configuration's signal name.
        std::string _dir;
        std::unique_ptr<ChildProcess> _service;
        std::map<std::string, std::unique_ptr<ChildProcess>> _nodes;
    };

    // One group: acquire, refresh, release; then pre-emption by a higher priority and a lapse.
    inline void runLifecycleOn(Scene& scene, const TestGroup& group)
    {
        const std::string& g = group.id;
        const std::string& s = group.semaphore;
        const std::string on = " group=" + g;

        // The command spells the token a1, while the descriptor is expected to show A1.
        const Descriptor first =
            scene.step("a", "acquire " + s + " a1 priority=1 refresh=600" + on, "a", g, s, {"A1"}, 0);
        scene.step("", "", "b", g, s, {"A1"}, 0); // every member of the group hears it
        // No command is sent, so a new descriptor with the same owner has to come from the node's
        // own refreshing, and its deadline must lie later than the first one.
        const Descriptor refreshed = scene.step("a", "", "a", g, s, {"A1"}, 0);
        // A timed-out step has no deadlines; the emptiness checks keep that from becoming an
        // out-of-range access.
        if (!first.deadlines.empty() && !refreshed.deadlines.empty() && refreshed.deadlines[0] <= first.deadlines[0])
            scene.fail(s + ": a refresh did not move the owner's deadline");
        scene.step("a", "release " + s + " a1", "a", g, s, {}, 0);

        // A refresh interval long enough that the pre-empted token does not lapse while it waits.
        scene.step("a", "acquire " + s + " a2 priority=1 refresh=2000" + on, "a", g, s, {"A2"}, 0);
        // Priority 5 displaces priority 1: B1 becomes the owner and A2 is the one counted as
        // waiting.
        scene.step("b", "acquire " + s + " b1 priority=5 refresh=2000" + on, "a", g, s, {"B1"}, 1);
        // A2 must come back as owner without a new acquire.
        scene.step("b", "release " + s + " b1", "b", g, s, {"A2"}, 0);
        // The token is not released, it merely stops being refreshed, so the empty owner list has
        // to come from its lapse. Node b watches, which shows that the lapse is announced beyond
        // the holder.
        scene.step("a", "stop-refresh " + s + " a2", "b", g, s, {}, 0);
    }
}
