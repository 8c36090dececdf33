// The link's WebSocket upgrade as it reads the relay's answer over TLS: a relay of this process
// reads the link's upgrade request and answers with the input, in TLS records whose sizes the input
// sets (a byte before each piece: its size, 1 to 256). The text "{ACCEPT}" in the input becomes the
// accept value of the request's key, so the answer can be a true one. After the answer the relay
// closes the connection; an accepted upgrade has the link read the frames that came with it first.
// The link's request is a WebSocket upgrade request; an upgrade is accepted only with the key's
// accept value in the answer; a redirect leaves a target with a host and a port of 1 to 65535; and
// whatever the link writes after the upgrade keeps the rules of link frames.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "LinkTargets.h"
#include "nhleaf/LeafTestAccess.h"
#include "nhleaf/LinkFrameRules.h"
#include "nhleaf/RelayCertificates.h"
#include "nhleaf/RelayFrames.h"
#include "shared/util/UtilsHttp.h"

namespace
{
    SSL_CTX* relayContext()
    {
        static SSL_CTX* context = [] {
            const RelayTest::Certificates& certificates = RelayTest::Certificates::shared();
            SSL_CTX* made = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate(made, certificates.relay.certificate);
            SSL_CTX_use_PrivateKey(made, certificates.relay.key);
            return made;
        }();
        return context;
    }

    SSL_CTX* linkContext()
    {
        static SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        return context;
    }

    struct RelaySide
    {
        std::string request;
        std::string answer;
        std::vector<uint8_t> fromLink;
    };

    // Reads the request, sends the answer piece by piece, closes, and reads what else the link
    // writes until it goes.
    void playRelay(int fd, const std::vector<std::string>& pieces, RelaySide& side)
    {
        SSL* ssl = SSL_new(relayContext());
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1)
        {
            char buffer[4096];
            while (side.request.find("\r\n\r\n") == std::string::npos && side.request.size() < 16384)
            {
                const int got = SSL_read(ssl, buffer, sizeof(buffer));
                if (got <= 0)
                    break;
                side.request.append(buffer, static_cast<size_t>(got));
            }
            const Utils::HttpRequest request = Utils::HttpRequest::parseHttpRequest(side.request);
            const std::string accept = RelayTest::webSocketAcceptFor(request.headerValue("sec-websocket-key"));
            // The accept value goes in before the answer is cut, so pieces may split it.
            for (const std::string& piece : pieces)
                side.answer += piece;
            for (size_t at = side.answer.find("{ACCEPT}"); at != std::string::npos; at = side.answer.find("{ACCEPT}"))
                side.answer.replace(at, 8, accept);
            size_t sent = 0;
            for (size_t i = 0; i < pieces.size() && sent < side.answer.size(); ++i)
            {
                const size_t size = i + 1 < pieces.size() ? std::min(pieces[i].size(), side.answer.size() - sent)
                                                          : side.answer.size() - sent;
                if (size > 0 && SSL_write(ssl, side.answer.data() + sent, static_cast<int>(size)) <= 0)
                    break;
                sent += size;
            }
            // What the link answers (its hello, Pongs) before the relay goes.
            pollfd entry{fd, POLLIN, 0};
            int got = 0;
            while (poll(&entry, 1, 100) == 1 && (got = SSL_read(ssl, buffer, sizeof(buffer))) > 0)
                side.fromLink.insert(side.fromLink.end(), buffer, buffer + got);
            SSL_shutdown(ssl);
            while ((got = SSL_read(ssl, buffer, sizeof(buffer))) > 0)
                side.fromLink.insert(side.fromLink.end(), buffer, buffer + got);
        }
        SSL_free(ssl);
        shutdown(fd, SHUT_RDWR);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    Fuzz::InputReader input(data, size);
    std::vector<std::string> pieces;
    while (input.restSize() > 0)
    {
        const size_t length = input.take(static_cast<size_t>(input.byte()) + 1);
        pieces.emplace_back(reinterpret_cast<const char*>(input.rest()), length);
        for (size_t i = 0; i < length; ++i)
            input.byte();
    }

    int ends[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    RelaySide side;
    std::thread relay([&] { playRelay(ends[1], pieces, side); });

    SslPtr ssl(SSL_new(linkContext()));
    SSL_set_fd(ssl.get(), ends[0]);
    const bool handshaken = SSL_connect(ssl.get()) == 1;
    bool upgraded = false;
    Fuzz::SilentLinkEvents events;
    std::string redirectHost;
    int redirectPort = 0;
    bool redirected = false;
    {
        Leaf link(&events, nullptr, "device", "node");
        ConfigurationObjects::Nexhub entry;
        entry.host.address = "wss://relay.invalid/link";
        entry.connectionTimeoutSecs = 1;
        ConfigurationObjects::NexhubCluster cluster;
        cluster.nexhubs = {entry};
        link.configure(&cluster);
        if (handshaken)
        {
            fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
            upgraded = LeafTestAccess::upgradeAndRun(link, std::make_unique<TlsSession>(std::move(ssl), ends[0]));
        }
        redirected = link.getHost() != "relay.invalid" || link.getPort() != 8443;
        redirectHost = link.getHost();
        redirectPort = link.getPort();
    }
    shutdown(ends[0], SHUT_RDWR);
    relay.join();
    close(ends[0]);
    close(ends[1]);

    if (!handshaken)
        return 0;
    std::string error;
    FUZZ_CHECK(Utils::HttpRequest::parseHttpRequest(side.request).isWebSocketUpgradeRequest(error));
    const std::string key = Utils::HttpRequest::parseHttpRequest(side.request).headerValue("sec-websocket-key");
    if (upgraded)
        FUZZ_CHECK(side.answer.find(RelayTest::webSocketAcceptFor(key)) != std::string::npos);
    if (redirected)
        FUZZ_CHECK(!redirectHost.empty() && redirectPort >= 1 && redirectPort <= 65535);
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::vector<uint8_t>> pongs;
    FUZZ_CHECK(RelayTest::readLinkBytes(side.fromLink, true, frames, pongs).empty());
    return 0;
}
