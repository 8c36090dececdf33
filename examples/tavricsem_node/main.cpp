/*
 * A node of the semaphore service: it joins groups through libtavric, sends semaphore requests
 * (acquire, release, query) as JSON blobs and prints every semaphore descriptor it receives,
 * one line each.
 *
 *   tavricsem_node --group FILE|JSON [--group ...] --cert FILE --key FILE [options] [COMMAND ...]
 *
 * Options:
 *   --group X        a group object or a groups document ({"groups":[...]}), as a file name or
 *                    as JSON text; every group in it is created and joined
 *   --cert F --key F the engine's identity certificate and private key (PEM files)
 *   --nic NAME       network interface of the engine (default "lo")
 *   --data-dir DIR   the engine's data directory (default: a temporary one, removed at exit)
 *   --quit-after S   stop after S seconds, whatever is still to do
 *   --stdin          after the commands on the command line, read commands from standard input
 *                    (one per line) until "quit" or end of input
 *   --log-level N    engine log level, 0 (fatal) to 4 (debug); default 1
 *   --udp-streaming  take the UDP stream relays offer (nhUdpStreaming enabled)
 *
 * Commands (each one argument on the command line, or one line of standard input):
 *   acquire SEM TOKEN [priority=P] [refresh=MS] [max=N] [lifetime=MS] [group=ID]
 *                    ask for SEM with TOKEN and repeat the acquire every refresh/2 ms so that the
 *                    token stays an owner (refresh default 3000, priority 0, max 1; lifetime is
 *                    how long the request may wait, default 10000); group defaults to the first
 *   refresh SEM TOKEN        repeat the acquire now
 *   stop-refresh SEM TOKEN   stop repeating it: an owner lapses when its refresh interval ends
 *   release SEM TOKEN        release the token (and stop repeating it)
 *   query [group=ID]         send a query
 *   wait MS                  pause
 *   quit                     leave
 *
 * Output, one line per event: "node <id>" once, "ready" when every group is connected, then
 *   descriptor group=<id> sem=<SEM> max=<n> waiting=<n> owners=<TOKEN>(<ms left>),... json=<text>
 * for each descriptor received, and "sent <request> group=<id>" for each request sent.
 */

#include "tavric/Tavric.h"
#include "tavricsem/SemaphoreMessage.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <time.h>

namespace
{
    using Json = nlohmann::json;
    using Clock = std::chrono::steady_clock;

    // The blob parameters the service expects with every request: JSON payload, RTP payload type 66.
    constexpr const char* kRequestBlobInfo = R"({"payloadType":2,"rtpHeader":{"pt":66}})";
    constexpr auto kReadyTimeout = std::chrono::seconds(15);

    std::mutex g_outputLock;

    void say(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(g_outputLock);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    void complain(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(g_outputLock);
        std::fprintf(stderr, "error: %s\n", line.c_str());
    }

    uint64_t nowMs()
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    }

    std::string upper(std::string text)
    {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : char(c); });
        return text;
    }

    // What the callbacks (notification thread) and the command loop (main thread) share.
    struct NodeState
    {
        std::mutex lock;
        std::condition_variable changed;
        std::set<std::string> created;
        std::set<std::string> connected;
        std::vector<std::string> failures;
        bool engineStopped = false;
        std::atomic<bool> interrupted{false};

        void note(const std::function<void()>& change)
        {
            {
                std::lock_guard<std::mutex> guard(lock);
                change();
            }
            changed.notify_all();
        }
    };

    NodeState g_state;

    std::string describeDescriptor(const std::string& groupId, const SemaphoreMessage::Descriptor& descriptor,
                                   const std::string& text)
    {
        std::ostringstream line;
        line << "descriptor group=" << groupId << " sem=" << descriptor.id << " max=" << descriptor.maxOwners
             << " waiting=" << descriptor.waiting << " owners=";
        bool first = true;
        for (const SemaphoreMessage::Owner& owner : descriptor.owners)
        {
            const int64_t left = static_cast<int64_t>(owner.untilMs - descriptor.ts);
            line << (first ? "" : ",") << owner.token << "(" << left << "ms)";
            first = false;
        }
        if (first)
            line << "-";
        line << " json=" << text;
        return line.str();
    }

    void onBlobReceived(const char* groupId, const char* blobInfoJson, const uint8_t* bytes, size_t size, const char*)
    {
        const Json info = Json::parse(blobInfoJson, nullptr, false);
        if (!info.is_object() || info.value("payloadType", 0u) != SemaphoreMessage::kBlobPayloadType)
            return;
        const std::string text(reinterpret_cast<const char*>(bytes), size);
        // Other nodes' requests travel on the same groups: only descriptors are shown.
        if (const auto descriptor = SemaphoreMessage::readDescriptor(Json::parse(text, nullptr, false)))
            say(describeDescriptor(groupId, *descriptor, text));
    }

    void onEngineStopped(const char*)
    {
        g_state.note([] { g_state.engineStopped = true; });
    }

    void onGroupCreated(const char* groupId, const char*)
    {
        const std::string id = groupId;
        g_state.note([&] { g_state.created.insert(id); });
        tavricJoinGroup(groupId);
    }

    void onGroupCreateFailed(const char* groupId, const char* detailJson)
    {
        const std::string failure = std::string("group ") + groupId + " not created: " + detailJson;
        g_state.note([&] { g_state.failures.push_back(failure); });
    }

    void onGroupJoinFailed(const char* groupId, const char* detailJson)
    {
        const std::string failure = std::string("group ") + groupId + " not joined: " + detailJson;
        g_state.note([&] { g_state.failures.push_back(failure); });
    }

    void onGroupConnected(const char* groupId, const char*)
    {
        const std::string id = groupId;
        g_state.note([&] { g_state.connected.insert(id); });
    }

    void onGroupDisconnected(const char* groupId, const char*)
    {
        const std::string id = groupId;
        g_state.note([&] { g_state.connected.erase(id); });
    }

    void onBlobSendFailed(const char* groupId, const char* detailJson)
    {
        complain(std::string("blob not sent on ") + groupId + ": " + detailJson);
    }

    void onSignal(int) { g_state.interrupted = true; }

    struct Options
    {
        std::vector<Json> groups;
        std::string certificate;
        std::string key;
        std::string nic = "lo";
        std::string dataDirectory;
        std::optional<int> quitAfterSeconds;
        bool commandsFromStdin = false;
        bool udpStreaming = false;
        int logLevel = TAVRIC_LOG_LEVEL_ERROR;
        std::vector<std::string> commands;
    };

    bool readText(const std::string& nameOrJson, std::string& text)
    {
        if (!nameOrJson.empty() && nameOrJson.front() == '{')
        {
            text = nameOrJson;
            return true;
        }
        std::ifstream file(nameOrJson);
        if (!file)
            return false;
        std::ostringstream content;
        content << file.rdbuf();
        text = content.str();
        return true;
    }

    bool addGroups(const std::string& argument, Options& options)
    {
        std::string text;
        if (!readText(argument, text))
        {
            complain("cannot read " + argument);
            return false;
        }
        const Json document = Json::parse(text, nullptr, false);
        if (document.is_object() && document.contains("groups") && document["groups"].is_array())
        {
            for (const Json& group : document["groups"])
                options.groups.push_back(group);
        }
        else if (document.is_object() && document.contains("id"))
        {
            options.groups.push_back(document);
        }
        else
        {
            complain("neither a group nor a groups document: " + argument);
            return false;
        }
        return true;
    }

    bool parseOptions(int argc, char** argv, Options& options)
    {
        for (int i = 1; i < argc; ++i)
        {
            const std::string arg = argv[i];
            const bool hasValue = i + 1 < argc;
            if (arg == "--stdin")
                options.commandsFromStdin = true;
            else if (arg == "--udp-streaming")
                options.udpStreaming = true;
            else if (arg.rfind("--", 0) == 0 && !hasValue)
            {
                complain(arg + " needs a value");
                return false;
            }
            else if (arg == "--group")
            {
                if (!addGroups(argv[++i], options))
                    return false;
            }
            else if (arg == "--cert")
                options.certificate = argv[++i];
            else if (arg == "--key")
                options.key = argv[++i];
            else if (arg == "--nic")
                options.nic = argv[++i];
            else if (arg == "--data-dir")
                options.dataDirectory = argv[++i];
            else if (arg == "--quit-after")
                options.quitAfterSeconds = std::atoi(argv[++i]);
            else if (arg == "--log-level")
                options.logLevel = std::atoi(argv[++i]);
            else if (arg.rfind("--", 0) == 0)
            {
                complain("unknown option " + arg);
                return false;
            }
            else
                options.commands.push_back(arg);
        }
        if (options.groups.empty() || options.certificate.empty() || options.key.empty())
        {
            complain(
                "usage: tavricsem_node --group FILE|JSON [--group ...] --cert FILE --key FILE [--nic NAME] "
                "[--data-dir DIR] [--quit-after SECONDS] [--stdin] [--log-level N] [--udp-streaming] [COMMAND ...]");
            return false;
        }
        return true;
    }

    std::string absolute(const std::string& path) { return std::filesystem::absolute(path).string(); }

    std::string enginePolicy(const Options& options)
    {
        // Only the data side of the engine: no audio, no timelines, the database in memory.
        const Json policy = {
            {"dataDirectory", options.dataDirectory},
            {"networking", {{"defaultNic", options.nic}, {"nhUdpStreaming", {{"enabled", options.udpStreaming}}}}},
            {"audio", {{"enabled", false}}},
            {"timelines", {{"enabled", false}}},
            {"database", {{"type", 1}}},
            {"security",
             {{"certificate",
               {{"certificate", "@file://" + absolute(options.certificate)},
                {"key", "@file://" + absolute(options.key)}}}}}};
        return policy.dump();
    }

    std::string newNodeId()
    {
        unsigned char bytes[16] = {};
        std::ifstream random("/dev/urandom", std::ios::binary);
        random.read(reinterpret_cast<char*>(bytes), sizeof(bytes));
        bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
        bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
        char text[39];
        std::snprintf(text, sizeof(text), "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                      bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                      bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
        return text;
    }

    // Requests and the tokens this node keeps refreshed.
    class SemaphoreClient
    {
    public:
        struct Token
        {
            std::string semaphore;
            std::string token;
            std::string groupId;
            int priority = 0;
            int refreshMs = 3000;
            unsigned maxOwners = 1;
            uint64_t lifetimeMs = 10000;
            bool autoRefresh = true;
            Clock::time_point nextRefresh;
        };

        explicit SemaphoreClient(std::string defaultGroupId) : _defaultGroupId(std::move(defaultGroupId)) {}

        // Runs one command; false when it cannot be understood (the reason is printed).
        bool run(const std::string& line, bool& quit)
        {
            std::istringstream words(line);
            std::vector<std::string> positional;
            std::map<std::string, std::string> named;
            for (std::string word; words >> word;)
            {
                const size_t equals = word.find('=');
                if (equals == std::string::npos)
                    positional.push_back(word);
                else
                    named[word.substr(0, equals)] = word.substr(equals + 1);
            }
            if (positional.empty())
                return true;
            const std::string& verb = positional[0];
            const std::string groupId = named.count("group") ? named["group"] : _defaultGroupId;
            if (verb == "quit")
            {
                quit = true;
                return true;
            }
            if (verb == "wait" && positional.size() == 2)
            {
                _waitMs = std::atoi(positional[1].c_str());
                return true;
            }
            if (verb == "query")
            {
                send(groupId, SemaphoreMessage::queryMessage(), "query");
                return true;
            }
            if (positional.size() != 3)
            {
                complain("cannot understand '" + line + "'");
                return false;
            }
            const std::string key = upper(positional[1]) + "/" + upper(positional[2]);
            std::lock_guard<std::mutex> guard(_lock);
            if (verb == "acquire")
            {
                Token token;
                token.semaphore = upper(positional[1]);
                token.token = upper(positional[2]);
                token.groupId = groupId;
                token.priority = number(named, "priority", 0);
                token.refreshMs = number(named, "refresh", 3000);
                token.maxOwners = static_cast<unsigned>(number(named, "max", 1));
                token.lifetimeMs = static_cast<uint64_t>(number(named, "lifetime", 10000));
                _tokens[key] = token;
                acquire(_tokens[key]);
                return true;
            }
            const auto found = _tokens.find(key);
            if (found == _tokens.end())
            {
                complain("no token " + key + " was acquired by this node");
                return false;
            }
            if (verb == "refresh")
                acquire(found->second);
            else if (verb == "stop-refresh")
                found->second.autoRefresh = false;
            else if (verb == "release")
            {
                send(found->second.groupId,
                     SemaphoreMessage::releaseMessage(found->second.semaphore, found->second.token),
                     "release " + found->second.semaphore + " " + found->second.token);
                _tokens.erase(found);
            }
            else
            {
                complain("cannot understand '" + line + "'");
                return false;
            }
            return true;
        }

        // The pause a "wait" command asked for; read once.
        int takeWaitMs() { return std::exchange(_waitMs, 0); }

        // Repeats the acquires that are due; returns when the next one is.
        Clock::time_point refreshDue()
        {
            std::lock_guard<std::mutex> guard(_lock);
            const Clock::time_point now = Clock::now();
            Clock::time_point next = now + std::chrono::milliseconds(100);
            for (auto& [key, token] : _tokens)
            {
                if (!token.autoRefresh)
                    continue;
                if (token.nextRefresh <= now)
                    acquire(token);
                next = std::min(next, token.nextRefresh);
            }
            return next;
        }

    private:
        static int number(const std::map<std::string, std::string>& named, const char* key, int fallback)
        {
            const auto found = named.find(key);
            return found == named.end() ? fallback : std::atoi(found->second.c_str());
        }

        void acquire(Token& token)
        {
            SemaphoreMessage::Acquire request;
            request.id = token.semaphore;
            request.token = token.token;
            request.maxOwners = static_cast<uint16_t>(token.maxOwners);
            request.ts = nowMs();
            request.lifetimeMs = token.lifetimeMs;
            request.priority = token.priority;
            request.refreshMs = token.refreshMs;
            send(token.groupId, SemaphoreMessage::acquireMessage(request),
                 "acquire " + token.semaphore + " " + token.token + " priority=" + std::to_string(token.priority) +
                     " refresh=" + std::to_string(token.refreshMs));
            token.nextRefresh = Clock::now() + std::chrono::milliseconds(std::max(10, token.refreshMs / 2));
        }

        static void send(const std::string& groupId, const Json& message, const std::string& what)
        {
            const std::string text = message.dump();
            const int rc = tavricSendGroupBlob(groupId.c_str(), reinterpret_cast<const uint8_t*>(text.data()),
                                               text.size(), kRequestBlobInfo);
            if (rc != TAVRIC_RESULT_OK)
                complain("tavricSendGroupBlob " + what + " failed with " + std::to_string(rc));
            else
                say("sent " + what + " group=" + groupId);
        }

        std::string _defaultGroupId;
        std::mutex _lock;
        std::map<std::string, Token> _tokens;
        int _waitMs = 0;
    };

    // Standard input, line by line, on a thread of its own so that refreshes go on while it waits.
    // The thread may still be blocked reading when the node leaves: it shares its queue, never
    // the object.
    class CommandInput
    {
    public:
        void start()
        {
            std::thread([queue = _queue] {
                for (std::string line; std::getline(std::cin, line);)
                    queue->push(line);
                queue->push("quit");
            }).detach();
        }

        std::optional<std::string> next(Clock::time_point until)
        {
            std::unique_lock<std::mutex> guard(_queue->lock);
            _queue->arrived.wait_until(guard, until, [this] { return !_queue->lines.empty(); });
            if (_queue->lines.empty())
                return std::nullopt;
            std::string line = std::move(_queue->lines.front());
            _queue->lines.pop_front();
            return line;
        }

    private:
        struct Queue
        {
            std::mutex lock;
            std::condition_variable arrived;
            std::deque<std::string> lines;

            void push(std::string line)
            {
                {
                    std::lock_guard<std::mutex> guard(lock);
                    lines.push_back(std::move(line));
                }
                arrived.notify_all();
            }
        };

        std::shared_ptr<Queue> _queue = std::make_shared<Queue>();
    };

    bool waitUntilReady(const std::vector<std::string>& groupIds)
    {
        std::unique_lock<std::mutex> guard(g_state.lock);
        const bool settled = g_state.changed.wait_for(guard, kReadyTimeout, [&] {
            if (!g_state.failures.empty() || g_state.interrupted)
                return true;
            return std::all_of(groupIds.begin(), groupIds.end(),
                               [](const std::string& id) { return g_state.connected.count(id) != 0; });
        });
        for (const std::string& failure : g_state.failures)
            complain(failure);
        if (!settled)
        {
            for (const std::string& id : groupIds)
            {
                if (g_state.connected.count(id) == 0)
                    complain("group " + id + (g_state.created.count(id) ? " did not connect" : " was not created"));
            }
        }
        return settled && g_state.failures.empty() && !g_state.interrupted;
    }

    // Runs the commands until "quit", the end of them, a signal or the deadline.
    void runCommands(const Options& options, SemaphoreClient& client)
    {
        const Clock::time_point deadline = options.quitAfterSeconds
                                               ? Clock::now() + std::chrono::seconds(*options.quitAfterSeconds)
                                               : Clock::time_point::max();
        std::deque<std::string> pending(options.commands.begin(), options.commands.end());
        CommandInput input;
        if (options.commandsFromStdin)
            input.start();
        // Without more commands to come, a node with neither "quit" nor a deadline runs until a signal.
        const bool waitsForInput = options.commandsFromStdin;
        Clock::time_point resume = Clock::now();
        bool quit = false;
        while (!quit && !g_state.interrupted && Clock::now() < deadline)
        {
            const Clock::time_point now = Clock::now();
            Clock::time_point wake = std::min({client.refreshDue(), deadline, now + std::chrono::milliseconds(50)});
            if (now < resume)
            {
                std::this_thread::sleep_until(std::min(wake, resume));
                continue;
            }
            std::optional<std::string> command;
            if (!pending.empty())
            {
                command = pending.front();
                pending.pop_front();
            }
            else if (waitsForInput)
                command = input.next(wake);
            else
            {
                std::this_thread::sleep_until(wake);
                continue;
            }
            if (!command)
                continue;
            client.run(*command, quit);
            resume = Clock::now() + std::chrono::milliseconds(client.takeWaitMs());
        }
    }

    void stopEngine()
    {
        if (tavricStop() == TAVRIC_RESULT_OK)
        {
            std::unique_lock<std::mutex> guard(g_state.lock);
            g_state.changed.wait_for(guard, std::chrono::seconds(10), [] { return g_state.engineStopped; });
        }
        tavricShutdown();
    }
}

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, options))
        return 2;

    bool ownDataDirectory = false;
    if (options.dataDirectory.empty())
    {
        char pattern[] = "/tmp/tavricsem-node-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
        {
            complain("cannot make a data directory");
            return 1;
        }
        options.dataDirectory = pattern;
        ownDataDirectory = true;
    }

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    TavricEvents_t events;
    std::memset(&events, 0, sizeof(events));
    events.onEngineStopped = onEngineStopped;
    events.onGroupCreated = onGroupCreated;
    events.onGroupCreateFailed = onGroupCreateFailed;
    events.onGroupJoinFailed = onGroupJoinFailed;
    events.onGroupConnected = onGroupConnected;
    events.onGroupDisconnected = onGroupDisconnected;
    events.onGroupBlobReceived = onBlobReceived;
    events.onGroupBlobSendFailed = onBlobSendFailed;
    tavricRegisterEventCallbacks(&events);
    tavricSetLogLevel(options.logLevel);

    const std::string nodeId = newNodeId();
    const std::string identity = Json{{"nodeId", nodeId}}.dump();
    int rc = tavricInitialize(enginePolicy(options).c_str(), identity.c_str(), nullptr);
    if (rc != TAVRIC_RESULT_OK)
    {
        complain("tavricInitialize failed with " + std::to_string(rc));
        tavricShutdown();
        return 1;
    }
    rc = tavricStart();
    if (rc != TAVRIC_RESULT_OK)
    {
        complain("tavricStart failed with " + std::to_string(rc));
        tavricShutdown();
        return 1;
    }
    say("node " + nodeId);

    std::vector<std::string> groupIds;
    for (Json group : options.groups)
    {
        // A node of the semaphore service uses the groups for data only.
        group["audio"]["enabled"] = false;
        group["timeline"]["enabled"] = false;
        group["ignoreAudioTraffic"] = true;
        groupIds.push_back(group.value("id", std::string()));
        tavricCreateGroup(group.dump().c_str());
    }

    int exitCode = 0;
    if (waitUntilReady(groupIds))
    {
        say("ready");
        SemaphoreClient client(groupIds.front());
        runCommands(options, client);
    }
    else
        exitCode = 1;

    stopEngine();
    if (ownDataDirectory)
    {
        std::error_code ignored;
        std::filesystem::remove_all(options.dataDirectory, ignored);
    }
    say("bye");
    return exitCode;
}
