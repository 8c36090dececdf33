// A node's memory while relays flood it, against its idle memory (the baseline), in one run:
// three relay links of this process connect to three flooding relays of a child process on
// loopback: WebSocket (empty Pings and op-9 frames for a stream the node does not have, never
// reading what the node writes), TLS (op-9 frames for an unknown stream) and QUIC (the same frames
// as stream data, as fast as the node grants credit). The node's resident memory is sampled every
// 100 ms while the links idle and while the relays flood. The figure: the growth of the peak over
// the idle peak (it must stay within 16 MB), and what the relays sent. Usage: bench_relay_flood [seconds]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "nhleaf/Leaf.h"
#include "nhleaf/QuicConnection.h"
#include "nhleaf/QuicNh.h"
#include "nhleaf/RelayCertificates.h"
#include "nhleaf/RelayFrames.h"

namespace
{
    using Clock = std::chrono::steady_clock;

    constexpr uint16_t kUnknownStream = 0x7777;
    constexpr double kMiB = 1024.0 * 1024.0;

    double residentMiB()
    {
        // Reads the resident page count, the second field, and scales it by the page size. A
        // failed open or parse yields 0, which cannot raise the maximum in peakOver.
        FILE* statm = std::fopen("/proc/self/statm", "r");
        long pages = 0;
        long resident = 0;
        if (statm == nullptr || std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        if (statm != nullptr)
            std::fclose(statm);
        return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / kMiB;
    }

    std::vector<uint8_t> unknownStreamFrame() { return RelayTest::streamFrameBytes(kUnknownStream, {0xAB, 0xCD}); }

    // ---- The relays (child process) ---------------------------------------------------------------

    int listenOn(int type, int& port)
    {
        // The address keeps port 0, so the kernel picks a free port and getsockname reads it back
        // for the caller. Only stream sockets listen; the datagram socket for QUIC is ready once
        // bound.
        const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            (type == SOCK_STREAM && listen(fd, 4) != 0) ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port = ntohs(address.sin_port);
        return fd;
    }

    // What one relay sends again and again: for WebSocket, Pings between complemented binary
    // frames; for TLS and QUIC, the link frames back to back.
    std::vector<uint8_t> floodChunk(bool websocket)
    {
        std::vector<uint8_t> chunk;
        std::vector<uint8_t> frame = unknownStreamFrame();
        // Only whole units are appended, so the chunk ends on a frame boundary at or just past
        // 16384 bytes and can be sent back to back without splitting a frame.
        while (chunk.size() < 16384)
        {
            if (!websocket)
            {
                chunk.insert(chunk.end(), frame.begin(), frame.end());
                continue;
            }
            // An empty, unmasked Ping (0x89, length 0), then a final binary frame (0x82). Its
            // length takes a single byte, which holds only for payloads of up to 125 bytes; a
            // longer link frame would need the extended length form.
            chunk.push_back(0x89);
            chunk.push_back(0x00);
            chunk.push_back(0x82);
            chunk.push_back(static_cast<uint8_t>(frame.size()));
            // The payload travels with each byte inverted: 0xAB goes out as 0x54.
            for (uint8_t byte : frame)
                chunk.push_back(static_cast<uint8_t>(~byte));
        }
        return chunk;
    }

    // Serves a single connection: handshake, the HTTP upgrade when websocket is set, a wait for
    // the flooding flag, then writes until one fails. The count covers plaintext bytes that
    // SSL_write took, without the TLS overhead.
    void floodTls(int listener, SSL_CTX* context, bool websocket, const std::atomic<bool>& flooding,
                  std::atomic<uint64_t>& sent)
    {
        const int fd = accept(listener, nullptr, nullptr);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1)
            return;
        if (websocket)
        {
            std::string request;
            char buffer[4096];
            // The request may arrive in several pieces, so it is gathered until the blank line
            // that ends the HTTP header.
            while (request.find("\r\n\r\n") == std::string::npos)
            {
                const int got = SSL_read(ssl, buffer, sizeof(buffer));
                if (got <= 0)
                    return;
                request.append(buffer, static_cast<size_t>(got));
            }
            // 19 is the length of the header name with its colon and space, so the key runs from
            // there to the end of the line.
            const size_t keyAt = request.find("Sec-WebSocket-Key: ") + 19;
            const std::string key = request.substr(keyAt, request.find("\r\n", keyAt) - keyAt);
            // The accept value is derived from the client's key; a WebSocket client refuses the
            // upgrade if it does not match.
            const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                                       "Upgrade\r\nSec-WebSocket-Accept: " +
                                       RelayTest::webSocketAcceptFor(key) +
                                       "\r\nSec-WebSocket-Protocol: zqv-nexhub-v1\r\n\r\n";
            SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        }
        const std::vector<uint8_t> chunk = floodChunk(websocket);
        // The link stays up but silent until the parent gives the go, which is what lets the
        // node's idle peak be measured with its connections in place.
        while (!flooding.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Never reads: whatever the node writes back piles up on its side.
        while (SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size())) > 0)
            sent += chunk.size();
        SSL_free(ssl);
        close(fd);
    }

    // One thread does everything for the connection in turn: take in waiting datagrams, read the
    // stream, write flood data, handle timers, flush. It ends when the connection is over.
    void floodQuic(int fd, QuicCredentials& credentials, const std::atomic<bool>& flooding, std::atomic<uint64_t>& sent)
    {
        sockaddr_storage local{};
        socklen_t localLength = sizeof(local);
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
        std::unique_ptr<QuicConnection> server;
        const std::vector<uint8_t> chunk = floodChunk(false);
        bool streamOpen = false;
        uint8_t datagram[65536];
        while (true)
        {
            // Waits at most 2 ms, so timers and flood writes go on even when the node sends
            // nothing.
            pollfd entry{fd, POLLIN, 0};
            poll(&entry, 1, 2);
            while (true)
            {
                sockaddr_storage peer{};
                socklen_t peerLength = sizeof(peer);
                const ssize_t got = recvfrom(fd, datagram, sizeof(datagram), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&peer), &peerLength);
                if (got < 0)
                    break;
                // The first datagram creates the connection and is handed to accept itself, so the
                // loop moves on without passing it to receive as well. While there is still no
                // connection, the next datagram tries again.
                if (server == nullptr)
                {
                    QuicConnection::ServerOptions options;
                    options.credentials = credentials.get();
                    std::string error;
                    server =
                        QuicConnection::accept(fd, local, peer, datagram, static_cast<size_t>(got), options, error);
                    continue;
                }
                server->receive(datagram, static_cast<size_t>(got));
            }
            if (server == nullptr)
                continue;
            if (server->isOver())
                return;
            // Data from the node shows that its stream is open, and flooding waits for that. The
            // bytes themselves are discarded.
            uint8_t drain[16384];
            while (server->read(drain, sizeof(drain)) > 0)
                streamOpen = true;
            // Stops queueing once 1 MiB is unacknowledged, about 64 chunks, which bounds the
            // relay's own memory and returns control to the loop so that acknowledgements can be
            // taken in.
            while (streamOpen && flooding.load() && server->unacknowledged() < (1u << 20))
            {
                server->write(chunk.data(), chunk.size());
                sent += chunk.size();
            }
            server->handleExpiry();
            server->flush();
        }
    }

    // Sent as raw bytes over the socket pair. Both ends are the same program after a fork, so the
    // layout agrees.
    struct Ports
    {
        int tls = 0;
        int wss = 0;
        int quic = 0;
    };

    // Runs the relays until the parent closes its end; reports what they sent.
    [[noreturn]] void runRelays(int control, const RelayTest::Certificates& certificates)
    {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context, certificates.relay.certificate);
        SSL_CTX_use_PrivateKey(context, certificates.relay.key);
        QuicCredentials quicCredentials =
            QuicNh::createServerCtx(certificates.relay.certificatePem, certificates.relay.keyPem);
        Ports ports;
        const int tls = listenOn(SOCK_STREAM, ports.tls);
        const int wss = listenOn(SOCK_STREAM, ports.wss);
        const int quic = listenOn(SOCK_DGRAM, ports.quic);
        // The threads below hold references to these locals although they are detached. That works
        // because this function never returns: it ends in _exit, which takes the threads with it.
        std::atomic<bool> flooding{false};
        std::atomic<uint64_t> sent[3] = {{0}, {0}, {0}};
        std::thread tlsThread(floodTls, tls, context, false, std::cref(flooding), std::ref(sent[0]));
        std::thread wssThread(floodTls, wss, context, true, std::cref(flooding), std::ref(sent[1]));
        std::thread quicThread(floodQuic, quic, std::ref(quicCredentials), std::cref(flooding), std::ref(sent[2]));
        tlsThread.detach();
        wssThread.detach();
        quicThread.detach();
        (void)!write(control, &ports, sizeof(ports));
        // The control channel has a fixed order: the ports go out, one byte comes in and starts
        // the flood, end of file ends it, and the totals go out. End of file in place of the byte
        // leaves the relays idle and leads straight to the exit.
        char go = 0;
        if (read(control, &go, 1) == 1)
            flooding = true;
        while (read(control, &go, 1) > 0)
        {}
        const uint64_t totals[3] = {sent[0].load(), sent[1].load(), sent[2].load()};
        (void)!write(control, totals, sizeof(totals));
        _exit(0);
    }

    // ---- The node (this process) ----------------------------------------------------------------------

    class Events : public ILeafNotifications
    {
    public:
        void onLeafConnecting(Leaf*, void*, const nlohmann::json*) override {}
        void onLeafPausingConnectionAttempt(Leaf*, void*, const nlohmann::json*) override {}
        void onLeafConnected(Leaf*, void*, const nlohmann::json*) override { ++connected; }
        void onLeafDisconnected(Leaf*, void*, const nlohmann::json*) override { ++disconnected; }
        void onLeafRoundtripReport(Leaf*, void*, const nlohmann::json*) override {}
        // Shared by the three links and polled by main while they run. These count events, so a
        // link that connects again is counted again.
        std::atomic<int> connected{0};
        std::atomic<int> disconnected{0};
    };

    ConfigurationObjects::NexhubCluster clusterFor(const RelayTest::Certificates& certificates, int port,
                                                   ConfigurationObjects::Nexhub::Protocol_t protocol)
    {
        ConfigurationObjects::Nexhub entry;
        entry.host.address = "127.0.0.1";
        entry.host.port = port;
        entry.protocol = protocol;
        entry.certificate = certificates.client.certificatePem;
        entry.certificateKey = certificates.client.keyPem;
        // The relay's certificate is not checked, while the link still presents the client
        // certificate set above.
        entry.verifyPeer = false;
        entry.connectionTimeoutSecs = 5;
        // Ten minutes, twenty times the default flood of 30 s.
        entry.transactionTimeoutMs = 600000;
        ConfigurationObjects::NexhubCluster cluster;
        cluster.nexhubs = {entry};
        return cluster;
    }

    // Takes about ten samples a second, so 3 s give some 30. A spike that comes and goes between
    // two samples is not seen.
    double peakOver(std::chrono::seconds span)
    {
        double peak = 0;
        for (const auto end = Clock::now() + span; Clock::now() < end;)
        {
            peak = std::max(peak, residentMiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return peak;
    }
}

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    // Set before the fork so that both processes inherit it: writing to a connection the other
    // side has closed then returns an error, which ends the loop in floodTls, instead of killing
    // the process.
    signal(SIGPIPE, SIG_IGN);
    // Obtained before the fork, so the relays and the links work from the same certificates.
    const RelayTest::Certificates& certificates = RelayTest::Certificates::shared();
    int control[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0)
        return 1;
    const pid_t relays = fork();
    if (relays == 0)
    {
        // With this copy closed, the death or early return of the parent closes the last
        // descriptor of its end, and the relays see end of file and exit.
        close(control[0]);
        runRelays(control[1], certificates);
    }
    // Likewise, if the child dies before it reports its ports, the read below returns instead of
    // blocking forever.
    close(control[1]);
    Ports ports;
    if (read(control[0], &ports, sizeof(ports)) != static_cast<ssize_t>(sizeof(ports)))
        return 1;

    // Declared before the links, which keep a pointer to it, so that it is destroyed after them.
    Events events;
    std::vector<std::unique_ptr<Leaf>> links;
    for (const auto& [port, protocol] : {std::pair{ports.tls, ConfigurationObjects::Nexhub::nhpTls},
                                         {ports.wss, ConfigurationObjects::Nexhub::nhpWebSocket},
                                         {ports.quic, ConfigurationObjects::Nexhub::nhpQuic}})
    {
        auto link = std::make_unique<Leaf>(&events, nullptr, "bench-device", "bench-node");
        link->setAddressResolutionPolicy(4);
        const ConfigurationObjects::NexhubCluster cluster = clusterFor(certificates, port, protocol);
        link->configure(&cluster);
        link->start();
        links.push_back(std::move(link));
    }
    // Gives the links up to 20 s in all to connect, checking every 10 ms.
    for (const auto deadline = Clock::now() + std::chrono::seconds(20);
         events.connected.load() < 3 && Clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (events.connected.load() < 3)
    {
        std::fprintf(stderr, "only %d of 3 links connected\n", events.connected.load());
        return 1;
    }

    // Measured with all links connected and before the go byte, so the cost of setting up
    // connections belongs to the baseline and not to the growth.
    const double idle = peakOver(std::chrono::seconds(3));
    const char go = 1;
    (void)!write(control[0], &go, 1);
    const auto floodStart = Clock::now();
    const double flooded = peakOver(std::chrono::seconds(seconds));
    const double floodSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
    // Read before the links are stopped, so that the disconnects caused by stopping them are not
    // reported as drops.
    const int dropped = events.disconnected.load();
    for (const auto& link : links)
        link->stop();
    // Closes the sending direction only: the relays read end of file and answer with their totals,
    // which still arrive on this descriptor.
    shutdown(control[0], SHUT_WR);
    uint64_t sent[3] = {};
    // Without complete totals only the throughput line is left out; the memory figure and the exit
    // code do not depend on them.
    const bool counted = read(control[0], sent, sizeof(sent)) == static_cast<ssize_t>(sizeof(sent));
    kill(relays, SIGKILL);
    waitpid(relays, nullptr, 0);

    std::printf("node RSS: idle peak %.1f MiB, peak while flooded for %.0f s %.1f MiB: growth %.1f MiB (%.2fx idle; "
                "limit 16 MiB)\n",
                idle, floodSeconds, flooded, flooded - idle, flooded / idle);
    // Bytes handed over by each relay, divided by the measured flood time: 3145728000 bytes in 30
    // s are 100 MiB/s.
    if (counted)
        std::printf("relays sent: TLS %.1f MiB/s, WebSocket (Pings and frames) %.1f MiB/s, QUIC %.1f MiB/s; "
                    "connections dropped meanwhile: %d\n",
                    sent[0] / kMiB / floodSeconds, sent[1] / kMiB / floodSeconds, sent[2] / kMiB / floodSeconds,
                    dropped);
    // An idle peak of 40 MiB and a flooded peak of 52 MiB are a growth of 12, which passes with 0;
    // a flooded peak of 58 gives 18 and exit code 2. Code 1 is kept for a setup that failed.
    return flooded - idle <= 16.0 ? 0 : 2;
}
