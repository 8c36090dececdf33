// The service over real multicast, against raw multicast in the same run, inside a private
// network namespace of its own (run as root):
//   1. raw ping-pong: two processes bounce one UDP datagram over two multicast groups on lo;
//   2. round trip: a node (libtavric in its own process) sends an acquire and waits for the
//      service's descriptor, one request at a time; the median is set against a lap of a ring of
//      14 TaskExecutors measured in this process (a request crosses 14 queues), and the CPU each
//      process spends per request (acquire or release) over the phase is reported: the node's
//      from getrusage, the service's from the kernel's run time of each of its threads and, beside
//      it, from the service's getrusage figures (docs/benchmarks.md says why both);
//   3. sustained: 4 nodes, each on a group of its own, acquire and release 1,000 semaphores
//      in all, with a bounded number of requests in flight, for a fixed time; the CPU each
//      request costs the service and a node's engine under that load is reported too.
// Every phase is bounded in count and time. Usage: bench_service_roundtrip [requests] [seconds]

#include "BenchNode.h"
#include "QueueRing.h"
#include "TavricTestPaths.h"

#include <fstream>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace
{
    using namespace BenchNode;

    // One process and one group per node. A group id ends in a single digit made from the node's
    // index, so a count above 10 would give ids with a final field longer than 12 characters.
    constexpr int kNodes = 4;
    // Divided evenly among the nodes: 1000 / 4 gives each node 250 names. That is well above the
    // 64 slots a node keeps in flight, so a name normally comes round again long after the slot
    // that last used it has released it.
    constexpr int kSemaphores = 1000;
    // Enough requests in flight that the service, not the nodes, sets the rate.
    constexpr int kInFlightPerNode = 64;
    // A datagram can be lost without any error, and a slot waiting on a lost request or answer
    // would otherwise stay idle for the rest of the run.
    constexpr auto kResendAfter = 500ms;

    // ---- Raw multicast ping-pong ------------------------------------------------------------------

    int multicastSocket(const char* group, int port)
    {
        // Binding to the group address rather than to any address means the socket receives only
        // what is sent to that group and port, so the ping and pong traffic stay apart. A failed
        // bind gives -1.
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(static_cast<uint16_t>(port));
        bound.sin_addr.s_addr = inet_addr(group);
        if (bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0)
            return -1;
        // The same structure serves two options: the membership needs both the group and the
        // interface, while the outgoing interface is taken from the index alone. Naming lo in both
        // keeps the choice from falling to the routing table.
        ip_mreqn membership{};
        membership.imr_multiaddr.s_addr = inet_addr(group);
        membership.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership));
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &membership, sizeof(membership));
        // On Linux this option acts on the sending socket. Both processes are on one host, so the
        // datagrams have to be delivered back to local members.
        const unsigned char loop = 1;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
        return fd;
    }

    sockaddr_in destination(const char* group, int port)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = inet_addr(group);
        return to;
    }

    // Each direction has its own group and port, so neither side reads back its own datagrams as
    // if they were the other's.
    constexpr const char* kPingGroup = "239.192.98.1";
    constexpr const char* kPongGroup = "239.192.98.2";
    constexpr int kPingPort = 47001;
    constexpr int kPongPort = 47002;

    // The echoing side: every ping comes back on the other group, until a datagram of one byte.
    int runPonger()
    {
        // The receiving socket has joined its group before "ready" is printed, so the first ping
        // already finds a listener.
        const int in = multicastSocket(kPingGroup, kPingPort);
        // This socket only sends. It is bound one port above the pong port, so the pongs, which
        // are also looped back to this host, do not pile up unread in it.
        const int out = multicastSocket(kPongGroup, kPongPort + 1);
        const sockaddr_in to = destination(kPongGroup, kPongPort);
        std::printf("ready\n");
        std::fflush(stdout);
        char buffer[2048];
        for (;;)
        {
            // Ten seconds without a ping ends the process with 1, so it cannot outlive a parent
            // that died without sending the closing byte.
            pollfd waiting{in, POLLIN, 0};
            if (poll(&waiting, 1, 10000) <= 0)
                return 1;
            const ssize_t got = recv(in, buffer, sizeof(buffer), 0);
            if (got <= 1)
                return 0;
            sendto(out, buffer, static_cast<size_t>(got), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
    }

    // Bounces datagrams off a second process of this same program and times each bounce on this
    // side's clock alone, so no clocks need comparing. Gives no value if the other process never
    // reports ready.
    std::optional<Percentiles> rawPingPong(int requests)
    {
        Child ponger({self(), "--ponger"});
        if (!ponger.lineStartingWith({"ready"}))
            return std::nullopt;
        // A send-only socket, one port above the ping port for the same reason as in runPonger():
        // it must not collect copies of its own pings.
        const int out = multicastSocket(kPingGroup, kPingPort + 1);
        const int in = multicastSocket(kPongGroup, kPongPort);
        const sockaddr_in to = destination(kPingGroup, kPingPort);
        // A request of the size of an acquire.
        std::string payload(160, 'x');
        std::vector<double> samples;
        const Clock::time_point limit = Clock::now() + kPhaseLimit;
        char buffer[2048];
        // The first 100 bounces are extra: 2000 requests make up to 2100 bounces and at most 2000
        // samples. The time limit is checked before each bounce and may cut the run short, leaving
        // fewer samples.
        for (int i = 0; i < requests + 100 && Clock::now() < limit; ++i)
        {
            const Clock::time_point sent = Clock::now();
            sendto(out, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            // A bounce unanswered within a second gives no sample, so losses lower the sample
            // count instead of adding a one-second figure to the percentiles.
            pollfd waiting{in, POLLIN, 0};
            if (poll(&waiting, 1, 1000) <= 0 || recv(in, buffer, sizeof(buffer), 0) <= 0)
                continue;
            if (i >= 100) // the first ones warm up
                samples.push_back(micros(Clock::now() - sent));
        }
        // A single byte is the ponger's signal to stop; the real payload of 160 bytes can never be
        // mistaken for it.
        sendto(out, "q", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        close(in);
        close(out);
        return percentiles(samples);
    }

    // Acquire+release cycles over this node's semaphores, `kInFlightPerNode` at a time.
    void nodeSustained(const std::string& group, int node, int seconds)
    {
        // One request in flight. `releasing` tells which request is outstanding, and so which
        // answer counts; `sent` is the time of its latest sending, from which the resend delay
        // runs.
        struct Slot
        {
            std::string id;
            bool releasing = false;
            Clock::time_point sent;
        };
        const int mine = kSemaphores / kNodes;
        std::vector<Slot> slots(kInFlightPerNode);
        int nextSemaphore = 0;
        // Names run in a circle within the node's share: node 2 uses S2-0 to S2-249 and then S2-0
        // again.
        auto nextId = [&] { return "S" + std::to_string(node) + "-" + std::to_string(nextSemaphore++ % mine); };
        uint64_t answered = 0;
        uint64_t resent = 0;
        // Every slot starts with an acquire on a name of its own. From here on a slot sends only
        // when its answer arrives or its delay runs out, which keeps the number in flight
        // constant.
        for (Slot& slot : slots)
        {
            slot.id = nextId();
            slot.sent = Clock::now();
            sendRequest(group, acquireText(slot.id, "T"));
        }
        // Two readings are taken at each end of the loop: the whole process and this thread alone.
        // Their difference is what the other threads used.
        rusage processBefore{}, loopBefore{};
        getrusage(RUSAGE_SELF, &processBefore);
        getrusage(RUSAGE_THREAD, &loopBefore);
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = start + std::chrono::seconds(seconds);
        while (Clock::now() < end)
        {
            // The arrivals are copied out under the lock and handled after it is released, so
            // searching the slots and sending requests never holds up whoever is filling the list.
            std::vector<std::pair<std::string, int>> done;
            {
                std::unique_lock<std::mutex> guard(g_node.lock);
                // The wait ends after 5 ms even with nothing arrived, so the end of the run and
                // overdue slots are still noticed when every answer is lost.
                g_node.changed.wait_for(guard, 5ms, [] { return !g_node.arrived.empty(); });
                for (const auto& [id, owners] : g_node.arrived)
                    done.emplace_back(id, owners);
                // Cleared under the same lock as the copy: an arrival added between the two steps
                // would otherwise be dropped unseen.
                g_node.arrived.clear();
            }
            const Clock::time_point now = Clock::now();
            for (Slot& slot : slots)
            {
                const auto hit =
                    std::find_if(done.begin(), done.end(), [&](const auto& d) { return d.first == slot.id; });
                // An acquire is answered by a descriptor with one owner, a release by one with
                // none. With an acquire of S0-5 outstanding, a count of 0 is ignored and a count
                // of 1 moves the slot on to its release.
                const bool answeredNow = hit != done.end() && hit->second == (slot.releasing ? 0 : 1);
                if (answeredNow)
                {
                    // Acquires and releases are counted separately, so one full cycle on a
                    // semaphore adds two.
                    ++answered;
                    // The name changes only after a finished release, and this must be tested
                    // before the flag is flipped. Otherwise the slot would leave an acquired
                    // semaphore behind and send the release for another one.
                    if (slot.releasing)
                        slot.id = nextId();
                    slot.releasing = !slot.releasing;
                }
                else if (now - slot.sent < kResendAfter)
                    continue;
                else
                    ++resent;
                // Reached both by answered slots and by overdue ones. An overdue slot has kept its
                // name and flag, so the same request goes out again.
                slot.sent = now;
                sendRequest(group, slot.releasing ? releaseText(slot.id, "T") : acquireText(slot.id, "T"));
            }
        }
        // The time really spent is reported, not the time asked for, as the last pass of the loop
        // can run a little over the end.
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        rusage processAfter{}, loopAfter{};
        getrusage(RUSAGE_SELF, &processAfter);
        getrusage(RUSAGE_THREAD, &loopAfter);
        // The engine's threads alone: this loop is the benchmark's, not the node's.
        const double engineMicros =
            (cpuMicros(processAfter) - cpuMicros(processBefore)) - (cpuMicros(loopAfter) - cpuMicros(loopBefore));
        // Leave nothing held behind.
        for (Slot& slot : slots)
            sendRequest(group, releaseText(slot.id, "T"));
        // The orchestrator reads this line back with sscanf, so the order of the fields here and
        // there must change together: answered, seconds, re-sent, engine microseconds.
        std::printf("sustained %llu %.3f %llu %.0f\n", static_cast<unsigned long long>(answered), elapsed,
                    static_cast<unsigned long long>(resent), engineMicros);
    }

    // The meaning of `count` depends on the mode: the number of requests for "roundtrip", the
    // seconds to run for the sustained load.
    int runNode(const std::string& directory, const std::string& groupJson, const std::string& mode, int count,
                int node)
    {
        const std::string group = startNode(directory, groupJson, node);
        if (mode == "roundtrip")
            nodeRoundTrips(group, count);
        else
            nodeSustained(group, node, count);
        // _Exit() does not flush stdio, and standard output to a pipe is fully buffered: without
        // this line the result could be lost and the orchestrator would report a failed phase.
        std::fflush(stdout);
        // The engine's stop is not what is measured: leave at once.
        std::_Exit(0);
    }

    // ---- The orchestrator ---------------------------------------------------------------------

    Json groupJson(int index, bool audio)
    {
        // The index makes each group distinct in address, port and id: index 3 gives a last octet
        // of 4 and port 48004. The service's configuration and the nodes' arguments are both built
        // from here, with the same arguments for an index, so the two sides agree on every
        // setting.
        const std::string address = "239.192.97." + std::to_string(index + 1);
        const int port = 48001 + index;
        Json group = {{"id", "{b0000000-0000-4000-8000-00000000000" + std::to_string(index) + "}"},
                      {"name", "bench " + std::to_string(index)},
                      {"type", audio ? 1 : 2},
                      {"cryptoPassword", "00112233445566778899AABBCCDDEEFF"},
                      {"rx", {{"address", address}, {"port", port}}},
                      {"tx", {{"address", address}, {"port", port}}}};
        if (audio)
            group["txAudio"] = {{"encoder", 1}};
        return group;
    }

    // The nodes of one phase and the pipe that holds them back. The children belong to this object
    // and go with it at the end of the phase's scope.
    struct NodeRun
    {
        std::vector<std::unique_ptr<Child>> nodes;
        int gate[2] = {-1, -1};
    };

    // Starts `count` nodes on groups 0..count-1; each holds its standard input until the gate opens.
    bool startNodes(NodeRun& run, const std::string& directory, const std::string& mode, int count, int argument)
    {
        // Close-on-exec matters for the write end: a node that inherited it would keep the pipe
        // open itself, and no node would ever see the end of its input.
        if (pipe2(run.gate, O_CLOEXEC) != 0)
            return false;
        // The orchestrator's own input is set aside while the nodes are started. dup2() does not
        // carry close-on-exec over, so the pipe's read end stays open in each node as its standard
        // input.
        const int savedStdin = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        dup2(run.gate[0], STDIN_FILENO);
        for (int n = 0; n < count; ++n)
        {
            // With the program's name these make the seven arguments main() expects for a node, in
            // the order it reads them.
            run.nodes.push_back(std::make_unique<Child>(
                std::vector<std::string>{self(), "--node", directory, groupJson(n, n % 2 == 1).dump(), mode,
                                         std::to_string(argument), std::to_string(n)}));
        }
        dup2(savedStdin, STDIN_FILENO);
        close(savedStdin);
        close(run.gate[0]);
        // Each node must report before the gate opens, so under the sustained load no node has the
        // service to itself while the others are still starting.
        for (auto& node : run.nodes)
        {
            const auto line = node->lineStartingWith({"ready", "failed"});
            if (!line || *line != "ready")
            {
                std::fprintf(stderr, "a node did not get ready: %s\n", line ? line->c_str() : "(ended)");
                return false;
            }
        }
        // Closing the last write end is the start signal: all the nodes reach the end of their
        // input together, with nothing written.
        close(run.gate[1]);
        return true;
    }

    // Runs the phases in turn. The raw median and the ring's lap come first because the service's
    // figures are printed as multiples of them.
    int runOrchestrator(int requests, int seconds)
    {
        // Comes before any socket is opened or child started, so that all of them live in the
        // namespace.
        if (!setUpNamespace())
            return 1;
        const std::optional<Percentiles> raw = rawPingPong(requests);
        if (!raw)
        {
            std::fprintf(stderr, "raw ping-pong failed\n");
            return 1;
        }
        std::printf("raw multicast ping-pong: %zu round trips, median %.1f us, p99 %.1f us\n", raw->count, raw->median,
                    raw->p99);
        // Also the divisor for the CPU figure: 2000 laps over 14 queues are 28,000 hand-offs.
        constexpr int kRingLaps = 2000;
        double ringHopCpu = 0;
        const double ringLap = bench::median([&ringHopCpu] {
            bench::Ring<bench::StartedExecutor> ring;
            // The first readings are taken once the ring stands, so the cost of building it is
            // left out. The ring is local to this lambda and is gone before the service phases
            // begin.
            rusage processBefore{}, callerBefore{}, processAfter{}, callerAfter{};
            getrusage(RUSAGE_SELF, &processBefore);
            getrusage(RUSAGE_THREAD, &callerBefore);
            std::vector<double> laps = bench::ringLapMicros(ring, kRingLaps);
            getrusage(RUSAGE_SELF, &processAfter);
            getrusage(RUSAGE_THREAD, &callerAfter);
            // The caller spins while it waits for each lap: only the queues' threads count.
            ringHopCpu = ((cpuMicros(processAfter) - cpuMicros(processBefore)) -
                          (cpuMicros(callerAfter) - cpuMicros(callerBefore))) /
                         (kRingLaps * bench::kRingSize);
            return laps;
        }());
        std::printf("ring of %d TaskExecutors: median lap %.1f us, %.1f us of CPU per hand-off\n", bench::kRingSize,
                    ringLap, ringHopCpu);
        std::fflush(stdout);

        // mkdtemp() writes the unique name into this buffer, so it must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/bench-tavricsem-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return 1;
        const std::string directory = pattern;
        const std::string identity =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=bench -keyout " +
            directory + "/identity.key -out " + directory + "/identity.crt 2>/dev/null";
        if (std::system(identity.c_str()) != 0)
            return 1;
        // All four groups are configured from the start, since one service runs through both
        // phases; the round trip uses only the first.
        Json groups = Json::array();
        for (int n = 0; n < kNodes; ++n)
            groups.push_back(groupJson(n, n % 2 == 1));
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the service reads it.
        std::ofstream(directory + "/groups.json") << Json{{"groups", groups}}.dump();
        const Json configuration = {{"id", "bench"},
                                    {"groupsConfigurationFileName", directory + "/groups.json"},
                                    {"enginePolicy",
                                     {{"dataDirectory", directory + "/service"},
                                      {"networking", {{"defaultNic", "lo"}}},
                                      {"security",
                                       {{"certificate",
                                         {{"certificate", "@file://" + directory + "/identity.crt"},
                                          {"key", "@file://" + directory + "/identity.key"}}}}}}}};
        std::ofstream(directory + "/tavricsemd.json") << configuration.dump();

        int rc = 0;
        {
            // No run time: a timed service has no signal handler, so the SIGTERM that ends it here
            // killed it and left its semaphore in /dev/shm; the daemon loop stops cleanly on it.
            Child service({TAVRICSEMD_BINARY, "-cfg:" + directory + "/tavricsemd.json", "-nosyslog", "-ll:1"},
                          directory + "/tavricsemd.log");
            {
                // This scope ends the round-trip node before the sustained load begins, while the
                // service, declared outside it, keeps running.
                NodeRun run;
                uint64_t serviceNanos = 0;
                double serviceRusage = 0;
                if (!startNodes(run, directory, "roundtrip", 1, requests))
                    rc = 1;
                else
                {
                    // Read only once the node is ready, so the service's start-up and the node's
                    // joining are not charged to the requests.
                    serviceNanos = processRunNanos(service.pid());
                    serviceRusage = processRusageMicros(service.pid());
                }
                // A node that ended without its result line leads to the same failure branch as
                // one that never started.
                if (const auto line = rc == 0 ? run.nodes[0]->lineStartingWith({"roundtrip "}) : std::nullopt)
                {
                    serviceNanos = processRunNanos(service.pid()) - serviceNanos;
                    serviceRusage = processRusageMicros(service.pid()) - serviceRusage;
                    size_t count = 0;
                    // The starting values stand for any field sscanf does not fill, and `sent`
                    // begins at 1 because it is a divisor.
                    double median = 0, p99 = 0, nodeCpu = 0, nodeSwitches = 0;
                    int lost = 0, sent = 1;
                    std::sscanf(line->c_str(), "roundtrip %zu %lf %lf %d %d %lf %lf", &count, &median, &p99, &lost,
                                &sent, &nodeCpu, &nodeSwitches);
                    std::printf(
                        "service round trip (acquire to descriptor, encrypted presence group): %zu requests, "
                        "median %.1f us (%.2fx raw, %.2fx a lap of the executor ring), p99 %.1f us (%.2fx raw), "
                        "%d unanswered\n",
                        count, median, median / raw->median, median / ringLap, p99, p99 / raw->p99, lost);
                    // Totals become microseconds per request: 400,000,000 ns over 4,000 requests
                    // is 100 us. The node's figures are printed as it reported them, without
                    // dividing here.
                    std::printf("CPU per request over the round-trip phase (%d requests, acquires and releases): "
                                "service %.1f us by its threads' run time (getrusage %.1f us), node %.1f us (%.1f "
                                "context switches)\n",
                                sent, static_cast<double>(serviceNanos) / 1000.0 / std::max(sent, 1),
                                serviceRusage / std::max(sent, 1), nodeCpu, nodeSwitches);
                }
                else
                    rc = 1;
            }
            std::fflush(stdout);
            if (rc == 0)
            {
                NodeRun run;
                if (!startNodes(run, directory, "sustained", kNodes, seconds))
                    rc = 1;
                const uint64_t serviceBefore = rc == 0 ? processRunNanos(service.pid()) : 0;
                const double serviceRusageBefore = rc == 0 ? processRusageMicros(service.pid()) : 0;
                double rate = 0;
                double nodeEngineMicros = 0;
                uint64_t totalAnswered = 0;
                uint64_t totalResent = 0;
                // The nodes run at the same time, so reading their lines one after another does
                // not lengthen the phase. One missing line fails it, as a sum over fewer nodes
                // would not be the load described.
                for (auto& node : run.nodes)
                {
                    const auto line = rc == 0 ? node->lineStartingWith({"sustained "}) : std::nullopt;
                    if (!line)
                    {
                        rc = 1;
                        break;
                    }
                    unsigned long long answered = 0, resent = 0;
                    double elapsed = 1, engineMicros = 0;
                    std::sscanf(line->c_str(), "sustained %llu %lf %llu %lf", &answered, &elapsed, &resent,
                                &engineMicros);
                    // Each node's rate uses its own elapsed time before being added: four nodes
                    // with 50,000 answers in 5 s each make 40,000 requests/s.
                    rate += static_cast<double>(answered) / elapsed;
                    nodeEngineMicros += engineMicros;
                    totalAnswered += answered;
                    totalResent += resent;
                }
                // The nodes' releases after their last line add a little to the service's share.
                const double serviceMicros = static_cast<double>(processRunNanos(service.pid()) - serviceBefore) / 1000;
                const double serviceRusageMicros = processRusageMicros(service.pid()) - serviceRusageBefore;
                if (rc == 0)
                    std::printf("sustained: %d nodes, %d semaphores, %d requests in flight per node: %.0f requests/s "
                                "answered, %llu re-sent after %lld ms without answer\n",
                                kNodes, kSemaphores, kInFlightPerNode, rate,
                                static_cast<unsigned long long>(totalResent),
                                static_cast<long long>(kResendAfter.count()));
                // Re-sent requests are not in the divisor, so the work they cause raises the cost
                // per answered request. No answers at all would mean dividing by zero.
                if (rc == 0 && totalAnswered > 0)
                    std::printf("CPU per request under that load: service %.1f us by its threads' run time "
                                "(getrusage %.1f us), a node's engine %.1f us\n",
                                serviceMicros / static_cast<double>(totalAnswered),
                                serviceRusageMicros / static_cast<double>(totalAnswered),
                                nodeEngineMicros / static_cast<double>(totalAnswered));
            }
        }
        if (rc != 0)
            std::fprintf(stderr, "the service phases failed\n");
        // The service has ended with its scope, so nothing of it is still writing here. A failed
        // clean-up does not change the result, and after a failed phase the directory stays for
        // its log.
        std::error_code ignored;
        if (rc == 0)
            std::filesystem::remove_all(directory, ignored);
        else
            std::fprintf(stderr, "the service's log: %s/tavricsemd.log\n", directory.c_str());
        return rc;
    }
}

// One program plays three parts: the orchestrator starts it again as the ponger and as each node,
// told apart by the first argument.
int main(int argc, char** argv)
{
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "--ponger")
        return runPonger();
    if (role == "--node" && argc == 7)
        return runNode(argv[2], argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
    // Too small or unreadable values are raised, not refused: 500 or a word both give 2000
    // requests. The seconds are held between 1 and 60, so 0 becomes 1 and 90 becomes 60.
    const int requests = argc > 1 ? std::max(2000, std::atoi(argv[1])) : 2000;
    const int seconds = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 60) : 5;
    return runOrchestrator(requests, seconds);
}
