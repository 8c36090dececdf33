// The service through a relay, against a raw TLS ping-pong of the same bytes, in one run inside a
// private network namespace of its own (run as root):
//   1. relay round trips: tavricsemd and a node (libtavric in its own process) reach each other
//      only through the test relay of this process; the node sends an acquire, waits for the
//      descriptor, releases, one request at a time; once over TLS, once over WebSocket, once over
//      the relay's shared-key UDP stream (an audio group, whose blobs may take the stream; the
//      relay offers it once both ends are connected), once over QUIC;
//   2. baseline: two TLS clients bounce a request-sized and a descriptor-sized message through a
//      minimal OpenSSL forwarder of this process. The sizes are those of the acquire's frame and of
//      the descriptor that answers it over TLS, found by decrypting and reading each frame the
//      relay saw; a run that finds no acquire fails rather than measure another frame.
// CPU per request sums the node, the service and this process (relay or forwarder and pinger).
// Every phase is bounded in count and time. Usage: bench_relay_roundtrip [requests]

#include "BenchNode.h"
#include "TavricTestPaths.h"
#include "nhleaf/RelayCertificates.h"
#include "nhleaf/TestRelay.h"
#include "tavric/group/GroupBlob.h"
#include "tavric/group/GroupEncryption.h"
#include "tavricsem/SemaphoreRequest.h"

#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

namespace
{
    using namespace BenchNode;
    using RelayTest::TestRelay;

    // RUSAGE_SELF sums every thread of the process, so in the orchestrator a difference of two
    // calls includes the forwarder's or the relay's threads as well as the calling one.
    double selfCpuMicros()
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return cpuMicros(usage);
    }

    // ---- Minimal TLS forwarder and its two clients ---------------------------------------------------

    int listenOnLoopback(int& port)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port stays 0, so the kernel picks a free port at bind, and getsockname reads it back
        // for the clients. On failure the port argument is left untouched and -1 is returned.
        socklen_t length = sizeof(address);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        {
            close(fd);
            return -1;
        }
        port = ntohs(address.sin_port);
        return fd;
    }

    int connectToLoopback(int port)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        {
            close(fd);
            return -1;
        }
        // Each message here is small and waits for its answer. Without TCP_NODELAY the kernel
        // could hold a segment back until an earlier one is acknowledged, and that delay would be
        // counted as latency.
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        return fd;
    }

    // The caller owns the context and frees it with SSL_CTX_free. OpenSSL takes its own references
    // to the certificate and key, so the shared certificates stay usable elsewhere.
    SSL_CTX* serverContext(const RelayTest::Certificates& certificates)
    {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context, certificates.relay.certificate);
        SSL_CTX_use_PrivateKey(context, certificates.relay.key);
        return context;
    }

    // Accepts two clients and copies every record's bytes from one to the other until one ends.
    void forward(SSL_CTX* context, int listener)
    {
        // The index is the order of arrival. tlsPingPong connects its own session only after the
        // echoer has reported its handshake done, so end 0 is the echoer and end 1 the pinger.
        SSL* ends[2] = {nullptr, nullptr};
        int fds[2] = {-1, -1};
        // The first handshake completes before the second accept; a second client meanwhile waits
        // in the listen backlog. When the listener is shut down, accept4 yields -1, SSL_accept
        // fails on it and the thread returns, which is what lets tlsPingPong join it.
        for (int i = 0; i < 2; ++i)
        {
            fds[i] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int on = 1;
            setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            ends[i] = SSL_new(context);
            SSL_set_fd(ends[i], fds[i]);
            if (SSL_accept(ends[i]) != 1)
                return;
        }
        // 16384 bytes is the largest plaintext a TLS record may carry, so one read can take a
        // whole record.
        char buffer[16384];
        for (bool open = true; open;)
        {
            pollfd waiting[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
            // Ten seconds without traffic from either end also stops the forwarder, so a stalled
            // peer cannot keep it running forever.
            if (poll(waiting, 2, 10000) <= 0)
                break;
            for (int i = 0; i < 2 && open; ++i)
            {
                // Any event counts, not just POLLIN: a hang-up or error must reach SSL_read, whose
                // failure then clears open and ends both loops.
                if (waiting[i].revents == 0)
                    continue;
                // Bytes OpenSSL has already taken from the socket and decrypted are invisible to
                // poll. Going back to poll with some pending would leave them unsent until the
                // peer happened to write again.
                do
                {
                    const int got = SSL_read(ends[i], buffer, sizeof(buffer));
                    open = got > 0 && SSL_write(ends[1 - i], buffer, got) == got;
                } while (open && SSL_pending(ends[i]) > 0);
            }
        }
        // Closing both sockets passes the end on: when the pinger leaves, the echoer's blocking
        // read fails and it goes on to print its CPU time.
        for (int i = 0; i < 2; ++i)
        {
            SSL_free(ends[i]);
            close(fds[i]);
        }
    }

    // Returns a session with the handshake done, or null with nothing left open. SSL_set_fd does
    // not hand over the descriptor, so the caller must close the socket as well as free the
    // session.
    SSL* clientSession(SSL_CTX* context, int port)
    {
        const int fd = connectToLoopback(port);
        if (fd < 0)
            return nullptr;
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1)
        {
            SSL_free(ssl);
            close(fd);
            return nullptr;
        }
        return ssl;
    }

    // TLS delivers a byte stream without message boundaries, so a message may arrive in several
    // pieces; the fixed sizes on both sides are what delimit them. False means the peer closed or
    // the read failed, possibly after part of the message was stored.
    bool readExactly(SSL* ssl, char* buffer, size_t size)
    {
        for (size_t got = 0; got < size;)
        {
            const int n = SSL_read(ssl, buffer + got, static_cast<int>(size - got));
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    // The echoing client: answers every request-sized message with a descriptor-sized one.
    int runEchoer(int port, size_t requestBytes, size_t answerBytes)
    {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL* ssl = clientSession(context, port);
        if (ssl == nullptr)
            return 1;
        // Printed only once the handshake through the forwarder is done. The parent waits for this
        // line before it connects, and the flush is needed because standard output to a pipe is
        // fully buffered.
        std::printf("ready\n");
        std::fflush(stdout);
        // Taken after the handshake, so its cost stays out of the per-request figure.
        const double cpuBefore = selfCpuMicros();
        std::vector<char> request(requestBytes);
        const std::string answer(answerBytes, 'd');
        while (readExactly(ssl, request.data(), request.size()))
        {
            if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0)
                break;
        }
        // tlsPingPong parses this line with sscanf, so the prefix and the single number must stay
        // in step with it.
        std::printf("echoer %.0f\n", selfCpuMicros() - cpuBefore);
        std::fflush(stdout);
        return 0;
    }

    // Latency is in microseconds. The CPU figure is a sum over all the processes taking part,
    // divided by the requests made, not the share of one process.
    struct Measured
    {
        Percentiles latency;
        double cpuMicrosPerRequest = 0;
    };

    // Starts the forwarder thread, then the echoer as a child process, then pings from this
    // thread. Returns nothing if the echoer does not get ready, the connection fails or not a
    // single exchange completes.
    std::optional<Measured> tlsPingPong(const RelayTest::Certificates& certificates, int requests, size_t requestBytes,
                                        size_t answerBytes)
    {
        SSL_CTX* server = serverContext(certificates);
        int port = 0;
        const int listener = listenOnLoopback(port);
        std::thread forwarder([&] { forward(server, listener); });
        std::optional<Measured> measured;
        {
            Child echoer(
                {self(), "--echoer", std::to_string(port), std::to_string(requestBytes), std::to_string(answerBytes)});
            SSL_CTX* client = SSL_CTX_new(TLS_client_method());
            SSL* ssl = echoer.lineStartingWith({"ready"}) ? clientSession(client, port) : nullptr;
            if (ssl != nullptr)
            {
                const std::string request(requestBytes, 'r');
                std::vector<char> answer(answerBytes);
                std::vector<double> samples;
                const double cpuBefore = selfCpuMicros();
                const Clock::time_point limit = Clock::now() + kPhaseLimit;
                int exchanged = 0;
                // The first 100 exchanges warm up the path and give no latency samples: with 2000
                // requests there are up to 2100 exchanges and 2000 samples. The time limit may end
                // the loop earlier.
                for (int i = 0; i < requests + 100 && Clock::now() < limit; ++i)
                {
                    const Clock::time_point sent = Clock::now();
                    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0 ||
                        !readExactly(ssl, answer.data(), answer.size()))
                        break;
                    // Counts the warm-up too, because the CPU readings cover it; dividing by the
                    // samples alone would overstate the cost of a round trip.
                    ++exchanged;
                    if (i >= 100)
                        samples.push_back(micros(Clock::now() - sent));
                }
                const double ownCpu = selfCpuMicros() - cpuBefore;
                // Ending this side makes the forwarder's read fail, the forwarder closes the
                // echoer's socket, and only then does the echoer print its total. Waiting for that
                // line before this step would wait on an echoer still blocked in its read.
                SSL_shutdown(ssl);
                shutdown(SSL_get_fd(ssl), SHUT_RDWR);
                double echoerCpu = 0;
                if (const auto line = echoer.lineStartingWith({"echoer "}))
                    std::sscanf(line->c_str(), "echoer %lf", &echoerCpu);
                if (exchanged > 0)
                    measured = Measured{percentiles(samples), (ownCpu + echoerCpu) / exchanged};
                // The descriptor is looked up through the session, so it has to be closed before
                // the session is freed.
                close(SSL_get_fd(ssl));
                SSL_free(ssl);
            }
            SSL_CTX_free(client);
        }
        // If a client never arrived, the forwarder is still blocked in accept4; shutting the
        // listener down wakes it so that the join can return. The listener and the context are
        // released only after the join, since the thread uses both.
        shutdown(listener, SHUT_RDWR);
        forwarder.join();
        close(listener);
        SSL_CTX_free(server);
        return measured;
    }

    // ---- The service through the relay --------------------------------------------------------------

    enum class Protocol
    {
        // These numbers are written as they are into the group's JSON and also index the names in
        // relayGroup, so a change here must fit both.
        tls = 0,
        websocket = 1,
        quic = 2
    };

    // Builds the group that the service and the node both load, so that they agree on key,
    // addresses and relay entry. The relay must already exist, as its port for the chosen protocol
    // goes into the entry. Type 2 is the presence group, type 1 the audio group used for the UDP
    // stream.
    Json relayGroup(const std::string& id, TestRelay& relay, Protocol protocol, int type = 2)
    {
        const RelayTest::Certificates& certificates = RelayTest::Certificates::shared();
        const int port = protocol == Protocol::websocket ? relay.wssPort()
                         : protocol == Protocol::quic    ? relay.quicPort()
                                                         : relay.tlsPort();
        const char* const names[] = {"bench tls", "bench wss", "bench quic"};
        const Json entry = {{"host", {{"address", "127.0.0.1"}, {"port", port}}},
                            {"protocol", static_cast<int>(protocol)},
                            {"certificate", certificates.client.certificatePem},
                            {"certificateKey", certificates.client.keyPem},
                            {"verifyPeer", true},
                            {"caCertificates", {certificates.ca.certificatePem}}};
        // Json::array spells out the list of one entry, because a single Json value in plain
        // braces may be taken as that value instead of an array around it.
        Json group = {{"id", id},
                      {"name", names[static_cast<int>(protocol)]},
                      {"type", type},
                      {"cryptoPassword", "00112233445566778899AABBCCDDEEFF"},
                      {"rx", {{"address", "239.192.96.1"}, {"port", 48101}}},
                      {"tx", {{"address", "239.192.96.1"}, {"port", 48101}}},
                      {"nexhubCluster", {{"nexhubs", Json::array({entry})}}}};
        // An audio group names a codec the engine has, as the service makes sure of for its own.
        if (type == 1)
            group["txAudio"] = {{"encoder", 1}};
        return group;
    }

    struct RelayRun
    {
        Measured measured;
        // Requests the node sent without getting an answer, as reported in its result line.
        int unanswered = 0;
        // Also selects the word "audio" or "presence" in the report, as the UDP run is the one
        // made with an audio group.
        bool overUdp = false;
        // Median sizes on the wire (frame header included) of the acquires' frames and of the
        // frames of the descriptors that answer them; 0 when the relay saw none.
        size_t requestBytes = 0;
        size_t answerBytes = 0;
        // How many frames the request median rests on. Zero over TLS makes the orchestrator stop
        // before the baseline.
        size_t acquireFrames = 0;
    };

    enum class StreamMessage
    {
        other, // presence, a release, a descriptor without owner, or nothing readable
        acquire,
        // A descriptor naming at least one owner, which is taken as the answer to an acquire.
        // Descriptors without owners, as after a release, would distort the median size.
        ownedDescriptor,
    };

    // Reads an op-9 frame as a member of the group would: the relay's 2-byte stream id, then the
    // group's datagram, decrypted with the group's key, whose blob holds a request or a descriptor.
    class StreamMessageReader
    {
    public:
        explicit StreamMessageReader(const Json& group)
            : _audio(group["type"] == 1), _ready(_encryption.setup(group["cryptoPassword"], false, nullptr, nullptr))
        {}

        // Each step that fails gives other, so foreign or damaged frames are skipped rather than
        // ending the run. A payload of two bytes or fewer holds no datagram after the stream id
        // and is refused before the subtraction.
        StreamMessage kindOf(const std::vector<uint8_t>& payload)
        {
            constexpr size_t kStreamIdBytes = 2;
            if (!_ready || payload.size() <= kStreamIdBytes)
                return StreamMessage::other;
            const size_t size =
                _encryption.decrypt(payload.data() + kStreamIdBytes, payload.size() - kStreamIdBytes, &_clear);
            if (size == 0)
                return StreamMessage::other;
            // The blob sits in a different place in the two kinds of datagram, so the group's type
            // decides how it is looked for.
            const GroupBlob::Located blob = _audio ? GroupBlob::locateInAudioDatagram(_clear.data, size)
                                                   : GroupBlob::locateInPresenceDatagram(_clear.data, size);
            if (!blob.isBlob || blob.header.payloadType != GroupBlob::kJsonPayloadType)
                return StreamMessage::other;
            const std::string_view text(reinterpret_cast<const char*>(blob.payload), blob.payloadSize);
            // The text is tried as a request first. A request that is not a valid acquire, such as
            // a release, falls through to the descriptor check.
            const std::optional<SemaphoreRequest> request = readSemaphoreRequest(text);
            if (request && request->outcome == SemaphoreRequest::Outcome::ok &&
                request->type == SemaphoreMessage::acquire)
                return StreamMessage::acquire;
            // With exceptions turned off, text that is not JSON gives a discarded value instead of
            // throwing.
            const auto descriptor = SemaphoreMessage::readDescriptor(Json::parse(text, nullptr, false));
            return descriptor && !descriptor->owners.empty() ? StreamMessage::ownedDescriptor : StreamMessage::other;
        }

    private:
        const bool _audio;
        // Must stay declared before _ready: members are initialised in declaration order, and
        // _ready takes its value from calling setup on this object.
        GroupEncryption _encryption;
        const bool _ready;
        // Holds the clear text of the latest frame and is reused, so each call of kindOf
        // overwrites what the one before decrypted.
        SmartBuffer<unsigned char> _clear;
    };

    // Takes its own copy because nth_element reorders the values. For an even count it gives the
    // upper of the two middle ones, so 10, 20, 30, 40 yields 30; the result is thus always a size
    // that really occurred.
    size_t median(std::vector<size_t> values)
    {
        if (values.empty())
            return 0;
        std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(values.size() / 2), values.end());
        return values[values.size() / 2];
    }

    // The sizes on the wire of the acquires and of the descriptors that answer them, picked by
    // what each frame holds.
    void frameSizes(TestRelay& relay, const Json& group, RelayRun& run)
    {
        // Looks at what the relay recorded since the last clearFrames, which relayRoundTrips calls
        // just before it lets the node start, so only measured traffic counts.
        StreamMessageReader reader(group);
        std::vector<size_t> acquires;
        std::vector<size_t> answers;
        for (const TestRelay::Frame& frame : relay.frames())
        {
            if (frame.op != 9)
                continue;
            // Adds the 10 bytes of frame header to the payload: a payload of 200 bytes counts as
            // 210. The baseline then bounces the same number of bytes.
            const size_t onTheWire = frame.payload.size() + 10;
            switch (reader.kindOf(frame.payload))
            {
            case StreamMessage::acquire: acquires.push_back(onTheWire); break;
            case StreamMessage::ownedDescriptor: answers.push_back(onTheWire); break;
            case StreamMessage::other: break;
            }
        }
        run.acquireFrames = acquires.size();
        run.requestBytes = median(std::move(acquires));
        run.answerBytes = median(std::move(answers));
    }

    // Offers the UDP stream to every connection (the service's TLS and wss links and the node's)
    // and waits until each has it up.
    bool bringUpUdpStream(TestRelay& relay)
    {
        // The count is taken before the offer, so a reply that comes in at once is still seen as
        // new. With 2 such frames already recorded, the wait ends at 5.
        const size_t enables = relay.countFrames(17);
        relay.offerUdpStream({});
        return relay.waitFor([&] { return relay.countFrames(17) >= enables + 3; }, 15000);
    }

    // Counts the stream frames that came over UDP rather than over a connection. Like frameSizes
    // it covers the time since the last clearFrames, so it has to be called before another run
    // starts.
    size_t udpStreamFrames(TestRelay& relay)
    {
        size_t found = 0;
        for (const TestRelay::Frame& frame : relay.frames())
            found += frame.op == 9 && frame.udp ? 1 : 0;
        return found;
    }

    // Runs one phase: starts a node held at a gate, brings the links up, takes the CPU readings,
    // opens the gate and waits for the node's result line. The service keeps running from phase to
    // phase, so only differences of its CPU time are used. Returns nothing if the node or the UDP
    // stream does not come up, or the node ends without a result.
    std::optional<RelayRun> relayRoundTrips(const std::string& directory, TestRelay& relay, const Child& service,
                                            const Json& group, int requests, bool overUdp = false)
    {
        relay.clearFrames();
        // The node holds its standard input until the gate closes.
        int pipeEnds[2];
        // Close-on-exec keeps the write end out of the node. If the node inherited a copy, closing
        // the one here would never give it end of file and the gate would stay shut.
        if (pipe2(pipeEnds, O_CLOEXEC) != 0)
            return std::nullopt;
        const int savedStdin = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        // The child inherits standard input, so the pipe is put there just while it is started.
        // dup2 leaves close-on-exec off on the new descriptor, so this one survives the exec; the
        // original is put back straight afterwards.
        dup2(pipeEnds[0], STDIN_FILENO);
        Child node({self(), "--node", directory, group.dump(), std::to_string(requests)});
        dup2(savedStdin, STDIN_FILENO);
        close(savedStdin);
        close(pipeEnds[0]);
        const auto ready = node.lineStartingWith({"ready", "failed"});
        if (!ready || *ready != "ready")
        {
            std::fprintf(stderr, "the node did not get ready: %s\n", ready ? ready->c_str() : "(ended)");
            // Opens the gate on the failure path too, so that the node is not left waiting on its
            // input.
            close(pipeEnds[1]);
            return std::nullopt;
        }
        if (overUdp && !bringUpUdpStream(relay))
        {
            std::fprintf(stderr, "the UDP stream did not come up\n");
            close(pipeEnds[1]);
            return std::nullopt;
        }
        // Drops the frames of connecting and of the UDP offer. This and the CPU readings come
        // before the gate opens, so start-up costs stay out and no request is missed.
        relay.clearFrames();
        const double relayCpuBefore = selfCpuMicros();
        const uint64_t serviceNanosBefore = processRunNanos(service.pid());
        close(pipeEnds[1]);
        const auto line = node.lineStartingWith({"roundtrip "});
        if (!line)
            return std::nullopt;
        RelayRun run;
        run.overUdp = overUdp;
        int sent = 0;
        double nodeCpuPerRequest = 0;
        // The format mirrors the node's result line: sample count, median, p99, unanswered, sent,
        // CPU per request. The order of the fields must change on both sides together.
        std::sscanf(line->c_str(), "roundtrip %zu %lf %lf %d %d %lf", &run.measured.latency.count,
                    &run.measured.latency.median, &run.measured.latency.p99, &run.unanswered, &sent,
                    &nodeCpuPerRequest);
        // Nanoseconds to microseconds, the unit of the other CPU figures.
        const double serviceCpu = static_cast<double>(processRunNanos(service.pid()) - serviceNanosBefore) / 1000;
        const double relayCpu = selfCpuMicros() - relayCpuBefore;
        // The node reports its CPU already per request, while the service's and the relay's are
        // totals. With 50 us for the node, 120000 us and 80000 us for the other two and 2000 sent,
        // the result is 50 + 200000 / 2000 = 150 us.
        run.measured.cpuMicrosPerRequest = sent > 0 ? nodeCpuPerRequest + (serviceCpu + relayCpu) / sent : 0;
        frameSizes(relay, group, run);
        return run;
    }

    int runOrchestrator(int requests)
    {
        // Comes before any socket is opened or process started, so that the relay, the service and
        // the nodes all end up in the new network namespace.
        if (!setUpNamespace())
            return 1;
        char pattern[] = "/tmp/bench-relay-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return 1;
        const std::string directory = pattern;
        const std::string identity =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=bench -keyout " +
            directory + "/identity.key -out " + directory + "/identity.crt 2>/dev/null";
        if (std::system(identity.c_str()) != 0)
            return 1;

        const RelayTest::Certificates& certificates = RelayTest::Certificates::shared();
        TestRelay::Options options;
        options.certificatePem = certificates.relay.certificatePem;
        options.keyPem = certificates.relay.keyPem;
        TestRelay relay(options);
        // The four groups share the multicast address and port and differ in id, so the service
        // can load them all at once and each phase addresses its own.
        const Json tlsGroup = relayGroup("{b1000000-0000-4000-8000-000000000001}", relay, Protocol::tls);
        const Json wssGroup = relayGroup("{b1000000-0000-4000-8000-000000000002}", relay, Protocol::websocket);
        const Json udpGroup = relayGroup("{b1000000-0000-4000-8000-000000000003}", relay, Protocol::tls, 1);
        const Json quicGroup = relayGroup("{b1000000-0000-4000-8000-000000000004}", relay, Protocol::quic);
        // The temporary stream is destroyed at the end of the statement, which writes the file out
        // and closes it before the service starts and reads it. The same holds for the
        // configuration below.
        std::ofstream(directory + "/groups.json") << Json{{"groups", {tlsGroup, wssGroup, udpGroup, quicGroup}}}.dump();
        const Json configuration = {{"id", "bench"},
                                    {"groupsConfigurationFileName", directory + "/groups.json"},
                                    {"enginePolicy",
                                     {{"dataDirectory", directory + "/service"},
                                      {"networking", {{"defaultNic", "lo"}, {"nhUdpStreaming", {{"enabled", true}}}}},
                                      {"security",
                                       {{"certificate",
                                         {{"certificate", "@file://" + directory + "/identity.crt"},
                                          {"key", "@file://" + directory + "/identity.key"}}}}}}}};
        std::ofstream(directory + "/tavricsemd.json") << configuration.dump();

        // Each phase runs only if the one before succeeded, so an empty value here also marks the
        // phases skipped after a failure.
        std::optional<RelayRun> tls;
        std::optional<RelayRun> wss;
        std::optional<RelayRun> udp;
        std::optional<RelayRun> quic;
        size_t udpFrames = 0;
        {
            // No run time, so the SIGTERM that ends it stops it cleanly (see bench_service_roundtrip).
            Child service({TAVRICSEMD_BINARY, "-cfg:" + directory + "/tavricsemd.json", "-nosyslog", "-ll:1"},
                          directory + "/tavricsemd.log");
            tls = relayRoundTrips(directory, relay, service, tlsGroup, requests);
            if (tls)
                wss = relayRoundTrips(directory, relay, service, wssGroup, requests);
            if (wss)
            {
                udp = relayRoundTrips(directory, relay, service, udpGroup, requests, true);
                // Read now because the QUIC phase begins by clearing the relay's frames.
                udpFrames = udpStreamFrames(relay);
            }
            if (udp)
                quic = relayRoundTrips(directory, relay, service, quicGroup, requests);
        }
        // This and the later failure paths return without removing the directory, so the service's
        // log can still be read.
        if (!tls || !wss || !udp || !quic)
        {
            std::fprintf(stderr, "the relay phases failed; the service's log: %s/tavricsemd.log\n", directory.c_str());
            return 1;
        }
        if (tls->acquireFrames == 0 || tls->answerBytes == 0)
        {
            std::fprintf(stderr, "no acquire and descriptor among the frames the relay saw over TLS: the baseline "
                                 "would bounce frames of other sizes\n");
            return 1;
        }
        std::printf("over TLS: the acquire's frame %zu bytes (median of %zu), its descriptor's %zu bytes, on the "
                    "wire with the frame header\n",
                    tls->requestBytes, tls->acquireFrames, tls->answerBytes);
        // The service's block has ended by now, so the daemon does not compete with the baseline
        // for the processor.
        const std::optional<Measured> raw = tlsPingPong(certificates, requests, tls->requestBytes, tls->answerBytes);
        if (!raw)
        {
            std::fprintf(stderr, "the TLS ping-pong failed\n");
            return 1;
        }
        std::printf("raw TLS ping-pong through a forwarder (%zu and %zu bytes): %zu round trips, median %.1f us, "
                    "p99 %.1f us, CPU %.1f us per round trip\n",
                    tls->requestBytes, tls->answerBytes, raw->latency.count, raw->latency.median, raw->latency.p99,
                    raw->cpuMicrosPerRequest);
        // The first element spells out the pair type, which lets the braces after it convert to
        // the same type. The runs are held by reference, and the optionals outlive the loop.
        for (const auto& [name, run] : {std::pair<const char*, const RelayRun&>{"TLS", *tls},
                                        {"wss", *wss},
                                        {"the UDP stream", *udp},
                                        {"QUIC", *quic}})
        {
            // The factors divide the service's figure by the baseline's: a median of 150 us
            // against 60 us raw prints as 2.50x.
            std::printf("service through the relay over %s (acquire to descriptor, encrypted %s group): %zu "
                        "requests, median %.1f us (%.2fx raw), p99 %.1f us (%.2fx raw), %d unanswered, CPU %.1f us "
                        "per request (node, service and relay)\n",
                        name, run.overUdp ? "audio" : "presence", run.measured.latency.count,
                        run.measured.latency.median, run.measured.latency.median / raw->latency.median,
                        run.measured.latency.p99, run.measured.latency.p99 / raw->latency.p99, run.unanswered,
                        run.measured.cpuMicrosPerRequest);
        }
        std::printf("wss against TLS: median %.2fx, p99 %.2fx\n",
                    wss->measured.latency.median / tls->measured.latency.median,
                    wss->measured.latency.p99 / tls->measured.latency.p99);
        std::printf("UDP stream against TLS: median %.2fx, p99 %.2fx, CPU %.2fx (%zu stream frames reached the relay "
                    "over UDP)\n",
                    udp->measured.latency.median / tls->measured.latency.median,
                    udp->measured.latency.p99 / tls->measured.latency.p99,
                    udp->measured.cpuMicrosPerRequest / tls->measured.cpuMicrosPerRequest, udpFrames);
        std::printf("QUIC against TLS: median %.2fx, p99 %.2fx, CPU %.2fx\n",
                    quic->measured.latency.median / tls->measured.latency.median,
                    quic->measured.latency.p99 / tls->measured.latency.p99,
                    quic->measured.cpuMicrosPerRequest / tls->measured.cpuMicrosPerRequest);
        // With an error code passed in, a failed clean-up neither throws nor changes the result of
        // a finished run.
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
        return 0;
    }
}

// One binary plays three parts: the orchestrator starts it again as the echoer or as a node, with
// the role as first argument. The argument counts must match the lists given to Child, otherwise
// the process would go on as another orchestrator.
int main(int argc, char** argv)
{
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "--echoer" && argc == 5)
        return runEchoer(std::atoi(argv[2]), std::stoul(argv[3]), std::stoul(argv[4]));
    if (role == "--node" && argc == 5)
    {
        const std::string group = startNode(argv[2], argv[3], 0);
        nodeRoundTrips(group, std::atoi(argv[4]));
        // _Exit does not flush stdio, so without this the result line could be lost in the pipe's
        // buffer. It also skips static destructors and exit handlers, leaving the engine's
        // teardown out of the node's end.
        std::fflush(stdout);
        std::_Exit(0);
    }
    // 2000 is a minimum, not just a default: 500 still runs 2000 requests and 5000 runs 5000. Text
    // that is not a number is read as 0 and gives 2000 too.
    const int requests = argc > 1 ? std::max(2000, std::atoi(argv[1])) : 2000;
    return runOrchestrator(requests);
}
