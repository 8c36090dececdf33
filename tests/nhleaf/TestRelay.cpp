/*
 * Plays a relay for link tests: a single thread polls the TCP listeners, a UDP and a QUIC socket
 * and the accepted connections, and answers the link frames that arrive. Bytes read from a
 * connection pass through the HTTP upgrade and WebSocket decoding where the listener calls for it,
 * are cut into link frames, are checked and recorded, and then get their answer through one output
 * queue per connection. While the thread runs, connections and stream registrations are handled on
 * it without a lock, so other threads hand their work over through runOnRelay. What tests look at,
 * such as frames, pongs and counts, is written under _recordLock and announced through _recorded.
 * The destructor stops the thread first, then fails the running test if a violation was noted.
 */
#include "TestRelay.h"
#include "TestRelayConnection.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "LinkFrameRules.h"
#include "shared/util/UtilsHttp.h"

namespace RelayTest
{

    namespace
    {
        // 16384 bytes is the most plaintext one TLS record may carry, so each SSL_write in flush
        // fills at most one record.
        constexpr size_t kWriteChunk = 16384;

        // Reads network byte order whatever the host's own order is: the bytes 01 2C give 1 * 256
        // + 44 = 300.
        uint16_t be16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

        uint32_t be32(const uint8_t* at)
        {
            // Each byte is widened to 32 unsigned bits before the shift. Without the cast it would
            // be promoted to a signed int, and a first byte of 0x80 or more would be shifted into
            // the sign bit.
            return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
                   static_cast<uint32_t>(at[2]) << 8 | at[3];
        }

        // The context takes its own references to the certificate and the key, which is why both
        // are freed here. Only the first certificate in the PEM text is read; further ones in the
        // text are ignored.
        void loadPem(SSL_CTX* context, const std::string& certificatePem, const std::string& keyPem)
        {
            BIO* bio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
            X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
            bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
            EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
            SSL_CTX_use_certificate(context, certificate);
            SSL_CTX_use_PrivateKey(context, key);
            X509_free(certificate);
            EVP_PKEY_free(key);
        }
    }

    TestRelay::TestRelay(Options options) : _options(std::move(options))
    {
        // OpenSSL writes to its sockets without MSG_NOSIGNAL: a link that goes away while the relay
        // writes must not end the test's process.
        std::signal(SIGPIPE, SIG_IGN);
        _context = SSL_CTX_new(TLS_server_method());
        // The two options narrow the range from opposite ends: tls13Only raises the lower bound to
        // 1.3, tls12Only lowers the upper bound to 1.2. With neither set, a link may negotiate 1.2
        // or anything newer the library offers.
        SSL_CTX_set_min_proto_version(_context, _options.tls13Only ? TLS1_3_VERSION : TLS1_2_VERSION);
        if (_options.tls12Only)
        {
            SSL_CTX_set_max_proto_version(_context, TLS1_2_VERSION);
        }
        loadPem(_context, _options.certificatePem, _options.keyPem);
        if (!_options.clientCaPem.empty())
        {
            BIO* bio = BIO_new_mem_buf(_options.clientCaPem.data(), static_cast<int>(_options.clientCaPem.size()));
            X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
            X509_STORE_add_cert(SSL_CTX_get_cert_store(_context), ca);
            X509_free(ca);
            // SSL_VERIFY_PEER alone only asks for a client certificate and would accept a link
            // that sends none. The second flag makes the handshake fail in that case.
            SSL_CTX_set_verify(_context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        // flush depends on both modes. Partial writes let SSL_write report fewer bytes than it was
        // given. The moving buffer is needed because connection.out can grow and be reallocated
        // between a blocked write and its retry, which OpenSSL would otherwise refuse as a bad
        // retry.
        SSL_CTX_set_mode(_context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // The read end must not block: run empties the pipe by reading until nothing is left, and
        // on a blocking pipe that last read would hang the relay.
        pipe2(_wakePipe, O_NONBLOCK | O_CLOEXEC);
        listen(_tlsListener, _tlsPort);
        listen(_wssListener, _wssPort);
        openUdp();
        _quicCredentials = QuicNh::createServerCtx(_options.certificatePem, _options.keyPem);
        // QUIC connections take their trusted CA from these GnuTLS credentials, not from the
        // OpenSSL context, so the client CA has to be loaded a second time here.
        if (_quicCredentials != nullptr && !_options.clientCaPem.empty())
        {
            const gnutls_datum_t ca{reinterpret_cast<unsigned char*>(_options.clientCaPem.data()),
                                    static_cast<unsigned>(_options.clientCaPem.size())};
            gnutls_certificate_set_x509_trust_mem(_quicCredentials.get(), &ca, GNUTLS_X509_FMT_PEM);
        }
        openQuic();
        // Started last, because run uses the sockets, the context and the credentials without a
        // lock and expects them to be set up.
        _thread = std::thread(&TestRelay::run, this);
    }

    TestRelay::~TestRelay()
    {
        // The flag is cleared on the relay's own thread, which also wakes a sleeping poll. The
        // loop finishes its current round, sees the flag and ends. After the join nothing else
        // uses the members, so the rest is torn down without locks.
        runOnRelay([this] { _running = false; });
        _thread.join();
        // Whatever test used the relay fails when a link sent it a frame a relay cannot rely on.
        EXPECT_TRUE(_violations.empty()) << ::testing::PrintToString(_violations);
        _connections.clear();
        closeListeners();
        close(_udpSocket);
        if (_quicSocket >= 0)
        {
            close(_quicSocket);
        }
        close(_wakePipe[0]);
        close(_wakePipe[1]);
        SSL_CTX_free(_context);
    }

    // The port goes in and comes out: 0 lets the kernel choose a free one, and the number really
    // bound is written back. On failure fd is -1, which poll and acceptFrom both pass over, and
    // port keeps its value.
    bool TestRelay::listen(int& fd, int& port)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        // Lets a relay bind a fixed port again while connections of an earlier listener on it
        // still sit in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0)
        {
            close(fd);
            fd = -1;
            return false;
        }
        socklen_t length = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        return true;
    }

    void TestRelay::closeListeners()
    {
        // Setting each descriptor to -1 makes a second call harmless, so the destructor can call
        // this even after the listeners were closed earlier. It also takes them out of the next
        // poll.
        for (int* fd : {&_tlsListener, &_wssListener})
        {
            if (*fd >= 0)
            {
                close(*fd);
                *fd = -1;
            }
        }
    }

    // Runs the work on the relay thread and returns once it has finished. It must not be called
    // from the relay thread itself: that thread would wait for a command only it can run. The
    // queued lambda refers to locals of this call, which stay alive because the call waits for
    // done.
    void TestRelay::runOnRelay(std::function<void()> work)
    {
        std::mutex doneLock;
        std::condition_variable doneSignal;
        bool done = false;
        {
            std::lock_guard<std::mutex> guard(_commandLock);
            _commands.push_back([&] {
                work();
                // The signal is given with doneLock still held. The waiter cannot return before
                // the lock is released, so it cannot destroy doneSignal while notify_one is still
                // using it.
                std::lock_guard<std::mutex> doneGuard(doneLock);
                done = true;
                doneSignal.notify_one();
            });
        }
        // The byte is written after the command is queued, so a woken relay finds the command. The
        // result of the write can be ignored: it fails on a full pipe, and a full pipe wakes the
        // relay anyway.
        const char wake = 1;
        (void)!write(_wakePipe[1], &wake, 1);
        std::unique_lock<std::mutex> doneGuard(doneLock);
        doneSignal.wait(doneGuard, [&] { return done; });
    }

    void TestRelay::run()
    {
        pthread_setname_np(pthread_self(), "testRelay");
        while (_running)
        {
            // The first five entries have fixed places: wake pipe, TLS listener, WebSocket
            // listener, UDP, QUIC. Connections follow from index 5 in the order of _connections.
            std::vector<pollfd> entries{{_wakePipe[0], POLLIN, 0}};
            const bool accepting = !_stalled;
            // poll skips a negative descriptor and reports no events for it, so a stalled relay
            // stops accepting without moving the other entries. Links that connect meanwhile wait
            // in the kernel's backlog.
            entries.push_back({accepting ? _tlsListener : -1, POLLIN, 0});
            entries.push_back({accepting ? _wssListener : -1, POLLIN, 0});
            entries.push_back({_udpSocket, POLLIN, 0});
            entries.push_back({_stalled ? -1 : _quicSocket, POLLIN, 0});
            for (const auto& connection : _connections)
            {
                // POLLOUT is asked for only while a write is blocked. A TCP socket is writable
                // nearly all the time, so asking always would make poll return at once and the
                // loop spin.
                const short events = POLLIN | (connection->wantWrite ? POLLOUT : 0);
                entries.push_back({connection->fd, events, 0});
            }
            // The wait is bounded by the QUIC timers, which serviceQuicTimers then handles even
            // when no socket had an event.
            poll(entries.data(), entries.size(), quicTimeoutMs());

            if (entries[0].revents != 0)
            {
                // The pipe is emptied before the commands are taken. In the opposite order, a
                // command queued between the two steps would lose its wake byte and could wait
                // until some other event came.
                char drain[64];
                while (read(_wakePipe[0], drain, sizeof(drain)) > 0)
                {}
                // Taking the whole queue in one swap lets the commands run without _commandLock,
                // so other threads can queue more in the meantime.
                std::deque<std::function<void()>> commands;
                {
                    std::lock_guard<std::mutex> guard(_commandLock);
                    commands.swap(_commands);
                }
                for (auto& command : commands)
                {
                    command();
                }
            }
            if (entries[1].revents != 0)
            {
                acceptFrom(_tlsListener, false);
            }
            if (entries[2].revents != 0)
            {
                acceptFrom(_wssListener, true);
            }
            if (entries[3].revents != 0)
            {
                readUdp();
            }
            if (entries[4].revents != 0)
            {
                readQuic();
            }
            serviceQuicTimers();
            constexpr size_t kFirst = 5;
            // Commands and accepts in this round may have changed _connections since poll was
            // called. With two connections polled there are seven entries; a third one accepted
            // just now has none and waits for the next round. The descriptor check keeps an event
            // from reaching a connection it was not meant for.
            for (size_t i = kFirst; i < entries.size() && i - kFirst < _connections.size(); ++i)
            {
                Connection& connection = *_connections[i - kFirst];
                if (entries[i].revents != 0 && !connection.closed && connection.fd == entries[i].fd)
                {
                    service(connection, entries[i].revents);
                }
            }
            // Closed connections are removed only here, at the end of a round, when no caller up
            // the stack still holds a reference to one. Their registrations go first, so no stream
            // is left pointing to a connection that is gone.
            for (const auto& connection : _connections)
            {
                if (connection->closed)
                {
                    forgetStreams(connection->id);
                }
            }
            _connections.erase(std::remove_if(_connections.begin(), _connections.end(),
                                              [](const auto& connection) { return connection->closed; }),
                               _connections.end());
        }
    }

    void TestRelay::acceptFrom(int listener, bool websocket)
    {
        // The listener does not block, so the loop takes every waiting connection and ends when
        // accept4 has no more. For a listener closed earlier, with descriptor -1, it does not run
        // at all.
        while (listener >= 0)
        {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
            {
                return;
            }
            // Frames go out as they come, as a relay's would, not held back for the peer's ACK.
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            auto connection = std::make_unique<Connection>();
            // Frames and registrations name a connection by this running number. The descriptor
            // would not do, since the kernel hands the same one out again after a close.
            connection->id = _nextConnectionId++;
            connection->fd = fd;
            connection->websocket = websocket;
            connection->ssl = SSL_new(_context);
            SSL_set_fd(connection->ssl, fd);
            SSL_set_accept_state(connection->ssl);
            _connections.push_back(std::move(connection));
            service(*_connections.back(), POLLIN);
        }
    }

    // Moves a connection as far as its input allows: handshake, then upgrade for WebSocket, then
    // open, where bytes are read and queued output is sent. It can pass through several phases in
    // one call, because data may arrive right behind the handshake.
    void TestRelay::service(Connection& connection, short revents)
    {
        // A hang-up (POLLHUP) is not treated as an error here: the read further down still
        // collects the bytes that came before it and then finds the end by itself.
        if ((revents & (POLLERR | POLLNVAL)) != 0)
        {
            closeConnection(connection);
            return;
        }
        if (connection.phase == Connection::Phase::handshake && connection.quic != nullptr)
        {
            connection.quic->flush();
            if (connection.quic->isOver())
            {
                std::lock_guard<std::mutex> guard(_recordLock);
                ++_handshakesFailed;
                _recorded.notify_all();
                connection.closed = true;
                return;
            }
            if (!connection.quic->handshakeCompleted())
            {
                return;
            }
            // Both ends of a session derive the same 32 bytes from the label, so a test can
            // compare them with the link's own. The TLS branch below exports with the same label.
            std::array<uint8_t, 32> material{};
            connection.quic->exportKeyingMaterial(kExporterLabel, material.data(), material.size());
            {
                std::lock_guard<std::mutex> guard(_recordLock);
                _keyingMaterials.push_back(material);
                ++_connectionCount;
                _recorded.notify_all();
            }
            connection.phase = Connection::Phase::open;
        }
        if (connection.phase == Connection::Phase::handshake)
        {
            // SSL_get_error also looks at the thread's OpenSSL error queue. An error left there by
            // another connection would make a plain "want read" look like a failure, so the queue
            // is emptied before each SSL call.
            ERR_clear_error();
            const int rc = SSL_do_handshake(connection.ssl);
            if (rc != 1)
            {
                const int error = SSL_get_error(connection.ssl, rc);
                connection.wantWrite = error == SSL_ERROR_WANT_WRITE;
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                {
                    std::lock_guard<std::mutex> guard(_recordLock);
                    ++_handshakesFailed;
                    _recorded.notify_all();
                    connection.closed = true;
                }
                return;
            }
            std::array<uint8_t, 32> material{};
            SSL_export_keying_material(connection.ssl, material.data(), material.size(), kExporterLabel,
                                       std::strlen(kExporterLabel), nullptr, 0, 0);
            {
                std::lock_guard<std::mutex> guard(_recordLock);
                _keyingMaterials.push_back(material);
                ++_connectionCount;
                _recorded.notify_all();
            }
            connection.phase = connection.websocket ? Connection::Phase::upgrade : Connection::Phase::open;
        }
        readAvailable(connection);
        if (!connection.closed)
        {
            flush(connection);
        }
    }

    // Reads until the connection has nothing more to give. Stopping earlier could leave decrypted
    // bytes inside the TLS object, where poll cannot see them, and they would lie there until the
    // peer sent again.
    void TestRelay::readAvailable(Connection& connection)
    {
        uint8_t buffer[16384];
        // For a QUIC connection this loop ends only by returning or with the connection closed, so
        // the TLS loop below does not run for it.
        while (connection.quic != nullptr && !connection.closed)
        {
            const size_t got = connection.quic->read(buffer, sizeof(buffer));
            if (got == 0)
            {
                if (connection.quic->isOver())
                {
                    closeConnection(connection);
                }
                return;
            }
            connection.link.insert(connection.link.end(), buffer, buffer + got);
            handleLinkBytes(connection, connection.link);
        }
        while (!connection.closed)
        {
            ERR_clear_error();
            const int rc = SSL_read(connection.ssl, buffer, sizeof(buffer));
            if (rc <= 0)
            {
                const int error = SSL_get_error(connection.ssl, rc);
                if (error == SSL_ERROR_WANT_WRITE)
                {
                    connection.wantWrite = true;
                }
                else if (error != SSL_ERROR_WANT_READ)
                {
                    closeConnection(connection);
                }
                return;
            }
            if (connection.phase == Connection::Phase::upgrade)
            {
                connection.request.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(rc));
                handleUpgrade(connection);
            }
            else if (connection.websocket)
            {
                connection.raw.insert(connection.raw.end(), buffer, buffer + rc);
                handleWebSocketBytes(connection);
            }
            else
            {
                connection.link.insert(connection.link.end(), buffer, buffer + rc);
                handleLinkBytes(connection, connection.link);
            }
        }
    }

    void TestRelay::handleUpgrade(Connection& connection)
    {
        // The request may come in pieces. It is collected until the blank line that ends the
        // headers; whatever follows that line already belongs to the WebSocket stream and is kept
        // in rest.
        const size_t end = connection.request.find("\r\n\r\n");
        if (end == std::string::npos)
        {
            return;
        }
        const std::string head = connection.request.substr(0, end + 4);
        const std::string rest = connection.request.substr(end + 4);
        {
            std::lock_guard<std::mutex> guard(_recordLock);
            _upgradeRequests.push_back(head);
            _recorded.notify_all();
        }
        // A silent relay records the request but leaves the link waiting; the connection stays in
        // the upgrade phase.
        if (_silent)
        {
            connection.request.clear();
            return;
        }
        const Utils::HttpRequest request = Utils::HttpRequest::parseHttpRequest(head);
        std::string error;
        std::string answer;
        if (!request.isWebSocketUpgradeRequest(error))
        {
            answer = "HTTP/1.1 400 Bad Request\r\n\r\n";
            connection.closeAfterFlush = true;
        }
        else if (_redirectStatus != 0)
        {
            answer = "HTTP/1.1 " + std::to_string(_redirectStatus) + " Moved\r\n";
            if (!_redirectLocation.empty())
            {
                answer += "Location: " + _redirectLocation + "\r\n";
            }
            answer += "\r\n";
            connection.closeAfterFlush = true;
        }
        else
        {
            // The accept value is computed from the link's key. With _wrongAccept an "x" is added
            // to the key first, so the value does not match what the link expects.
            answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " +
                     webSocketAcceptFor(request.headerValue("sec-websocket-key") + (_wrongAccept ? "x" : "")) +
                     "\r\nSec-WebSocket-Protocol: zqv-nexhub-v1\r\n\r\n";
            connection.phase = Connection::Phase::open;
        }
        std::vector<uint8_t> bytes(answer.begin(), answer.end());
        if (_greetingWithUpgrade && connection.phase == Connection::Phase::open)
        {
            // This hello travels in the same buffer as the 101 answer, so the link can receive
            // both in one read and must keep the bytes after the headers. It is complemented by
            // hand because it bypasses sendLinkFrame.
            std::vector<uint8_t> hello = frameBytes(19, 0, R"({"capabilities":[]})");
            for (uint8_t& byte : hello)
            {
                byte = static_cast<uint8_t>(~byte);
            }
            const std::vector<uint8_t> frame = webSocketFrame(0x82, hello);
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        queueBytes(connection, bytes);
        connection.request.clear();
        if (connection.phase == Connection::Phase::open && !rest.empty())
        {
            connection.raw.assign(rest.begin(), rest.end());
            handleWebSocketBytes(connection);
        }
    }

    // Takes complete frames off the front of raw and leaves an incomplete one there, to be parsed
    // from its start on the next call. For 300 bytes of payload the second byte is FE (mask bit
    // plus 126) and the length follows as 01 2C; the header is 4 bytes, the mask key 4, the whole
    // frame 308.
    void TestRelay::handleWebSocketBytes(Connection& connection)
    {
        std::vector<uint8_t>& raw = connection.raw;
        while (raw.size() >= 2 && !connection.closed)
        {
            const uint8_t opcode = raw[0] & 0x0F;
            const bool masked = (raw[1] & 0x80) != 0;
            uint64_t length = raw[1] & 0x7F;
            size_t header = 2;
            if (length == 126 || length == 127)
            {
                const size_t extra = length == 126 ? 2 : 8;
                if (raw.size() < 2 + extra)
                {
                    return;
                }
                length = 0;
                for (size_t i = 0; i < extra; ++i)
                {
                    length = length << 8 | raw[2 + i];
                }
                header += extra;
            }
            // WebSocket requires a client to mask its frames. This violation ends the connection,
            // while an unexpected opcode below is only reported and reading goes on.
            if (!masked)
            {
                reportViolation("an unmasked WebSocket frame from a link");
                closeConnection(connection);
                return;
            }
            if (raw.size() < header + 4 + length)
            {
                return;
            }
            // The key points into raw, so the payload has to be unmasked before the erase below
            // shifts those bytes.
            const uint8_t* key = raw.data() + header;
            std::vector<uint8_t> payload(raw.begin() + static_cast<std::ptrdiff_t>(header + 4),
                                         raw.begin() + static_cast<std::ptrdiff_t>(header + 4 + length));
            for (size_t i = 0; i < payload.size(); ++i)
            {
                payload[i] ^= key[i % 4];
            }
            raw.erase(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(header + 4 + length));
            if (opcode == 0x2)
            {
                // Over WebSocket, link bytes travel with every bit inverted, 01 as FE. They are
                // turned back here and appended to connection.link, so a link frame may be spread
                // over several WebSocket frames.
                for (uint8_t& byte : payload)
                {
                    byte = static_cast<uint8_t>(~byte);
                }
                connection.link.insert(connection.link.end(), payload.begin(), payload.end());
                handleLinkBytes(connection, connection.link);
            }
            else if (opcode == 0xA)
            {
                std::lock_guard<std::mutex> guard(_recordLock);
                _pongs.push_back(payload);
                _recorded.notify_all();
            }
            else if (opcode == 0x8)
            {
                closeConnection(connection);
            }
            else
            {
                reportViolation("WebSocket opcode " + std::to_string(opcode) + " from a link");
            }
        }
    }

    // A link frame is a 10-byte header, with op at 2, transaction id at 4 and payload length at 8,
    // all big-endian, then the payload. A length of 300 means waiting until 310 bytes are there. A
    // frame that breaks the rules is reported and skipped, and the next one is read from where it
    // ended.
    void TestRelay::handleLinkBytes(Connection& connection, std::vector<uint8_t>& bytes)
    {
        while (bytes.size() >= 10 && !connection.closed)
        {
            const size_t length = be16(bytes.data() + 8);
            if (bytes.size() < 10 + length)
            {
                return;
            }
            const std::string violation = linkFrameViolation(bytes.data(), 10 + length);
            Frame frame;
            frame.connection = connection.id;
            frame.websocket = connection.websocket;
            frame.op = be16(bytes.data() + 2);
            frame.transactionId = be32(bytes.data() + 4);
            frame.payload.assign(bytes.begin() + 10, bytes.begin() + static_cast<std::ptrdiff_t>(10 + length));
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(10 + length));
            if (!violation.empty())
            {
                reportViolation(violation);
                continue;
            }
            {
                // Recorded before it is answered, so a test that has seen the answer also finds
                // the frame.
                std::lock_guard<std::mutex> guard(_recordLock);
                _frames.push_back(frame);
                _recorded.notify_all();
            }
            if (!_silent)
            {
                handleFrame(connection, frame);
            }
        }
    }

    void TestRelay::handleFrame(Connection& connection, const Frame& frame)
    {
        // Op 9 carries a binary packet and is not parsed. For other ops, broken JSON gives a
        // discarded value instead of an exception; it is not an object, so the branches that need
        // one pass it over.
        const nlohmann::json json = frame.op == 9 || frame.payload.empty()
                                        ? nlohmann::json()
                                        : nlohmann::json::parse(frame.text(), nullptr, false);
        if (frame.op == 1 && json.is_object())
        {
            const std::string result = _registrationResult;
            uint16_t serverToken = 0;
            if (result == "OK")
            {
                serverToken = _nextServerToken++;
                // After 65535 the counter wraps to 0 and moves on to 1, because 0 is what a
                // refused registration carries in its answer.
                _nextServerToken = _nextServerToken == 0 ? 1 : _nextServerToken;
                _registrations[serverToken] =
                    Registration{connection.id, json.value("missionId", "") + "/" + json.value("streamId", "")};
            }
            answer(connection, 2, frame.transactionId,
                   nlohmann::json{
                       {"clientToken", json.value("clientToken", 0)}, {"result", result}, {"serverToken", serverToken}}
                       .dump());
        }
        else if (frame.op == 3 && json.is_object())
        {
            const auto found = _registrations.find(json.value("serverToken", uint16_t{0}));
            // Only the connection that registered a token can remove it. The answer is sent in
            // either case, also for an unknown token.
            if (found != _registrations.end() && found->second.connection == connection.id)
            {
                _registrations.erase(found);
            }
            answer(connection, 4, frame.transactionId, "{}");
        }
        else if (frame.op == 9 && frame.payload.size() >= 2)
        {
            // The packet goes to every other connection registered for the same stream, with the
            // receiver's token in place of the sender's: sent with token 7 on "m/g", it reaches
            // the holder of token 8 on "m/g" as a frame for 8. A token the sender does not hold is
            // dropped without an answer.
            const auto from = _registrations.find(be16(frame.payload.data()));
            if (from == _registrations.end() || from->second.connection != connection.id)
            {
                return;
            }
            const std::vector<uint8_t> packet(frame.payload.begin() + 2, frame.payload.end());
            for (const auto& [serverToken, registration] : _registrations)
            {
                if (registration.stream != from->second.stream || registration.connection == connection.id)
                {
                    continue;
                }
                for (const auto& other : _connections)
                {
                    if (other->id == registration.connection && !other->closed)
                    {
                        sendStreamFrame(*other, streamFrameBytes(serverToken, packet));
                    }
                }
            }
        }
        else if (frame.op == 10 && json.is_object())
        {
            // A negative shift works too, since the unsigned sum wraps around: 1000 with a shift
            // of -5 gives 995.
            const uint64_t clientTs = json.value("clientTs", uint64_t{0}) + static_cast<uint64_t>(_roundtripShiftMs);
            answer(connection, 11, frame.transactionId,
                   nlohmann::json{
                       {"clientTs", clientTs}, {"serverIoRxTsNs", _roundtripRxNs}, {"serverIoTxTsNs", _roundtripTxNs}}
                       .dump());
        }
        else if (frame.op == 17 || frame.op == 18)
        {
            noteLinkUdpSwitch(connection, frame.op == 17);
        }
        else if (frame.op == 25 && json.is_object())
        {
            // The verdict is only recorded for the test; the link gets the same answer whether or
            // not the signature matched.
            const bool verified = verifyPeerAuth(json.value("cert", ""), json.value("sig", ""), _lastMaterial);
            {
                std::lock_guard<std::mutex> guard(_recordLock);
                _peerAuthVerdicts.push_back(verified);
                _recorded.notify_all();
            }
            // Any frame with the request's transaction id answers it; a hello is what this relay sends.
            answer(connection, 19, frame.transactionId, R"({"capabilities":[]})");
        }
    }

    // True means that the key in the certificate signed exactly this material with SHA-256. The
    // signature comes as hex, two digits per byte, so "a7" becomes 167. An unreadable certificate
    // or an odd number of digits gives false.
    bool TestRelay::verifyPeerAuth(const std::string& certificatePem, const std::string& signatureHex,
                                   const std::string& material)
    {
        BIO* bio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
        X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (certificate == nullptr || signatureHex.size() % 2 != 0)
        {
            X509_free(certificate);
            return false;
        }
        std::vector<uint8_t> signature;
        for (size_t i = 0; i < signatureHex.size(); i += 2)
        {
            signature.push_back(static_cast<uint8_t>(std::stoul(signatureHex.substr(i, 2), nullptr, 16)));
        }
        // This key is borrowed from the certificate: it is not freed here, and the certificate
        // must live until the check is done.
        EVP_PKEY* key = X509_get0_pubkey(certificate);
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        const bool verified =
            EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(context, signature.data(), signature.size(),
                             reinterpret_cast<const unsigned char*>(material.data()), material.size()) == 1;
        EVP_MD_CTX_free(context);
        X509_free(certificate);
        return verified;
    }

    void TestRelay::answer(Connection& connection, uint16_t op, uint32_t transactionId, const std::string& json)
    {
        sendLinkFrame(connection, frameBytes(op, transactionId, json));
    }

    void TestRelay::sendLinkFrame(Connection& connection, const std::vector<uint8_t>& frame)
    {
        if (!connection.websocket)
        {
            queueBytes(connection, frame);
            return;
        }
        // The inversion is done on a copy, as the caller's frame is const. 0x82 marks a final,
        // binary WebSocket frame.
        std::vector<uint8_t> complemented = frame;
        for (uint8_t& byte : complemented)
        {
            byte = static_cast<uint8_t>(~byte);
        }
        queueBytes(connection, webSocketFrame(0x82, complemented));
    }

    // New bytes always go behind those still waiting, so frames leave in the order they were
    // queued. What the socket does not take now stays in out for a later flush.
    void TestRelay::queueBytes(Connection& connection, const std::vector<uint8_t>& bytes)
    {
        connection.out.insert(connection.out.end(), bytes.begin(), bytes.end());
        flush(connection);
    }

    // Does nothing during the handshake, so output queued that early waits until service calls
    // again with the connection open.
    void TestRelay::flush(Connection& connection)
    {
        if (connection.phase == Connection::Phase::handshake || connection.closed)
        {
            return;
        }
        if (connection.quic != nullptr)
        {
            // A QUIC write counts as all or nothing: when it returns false, out is kept whole and
            // offered again on the next flush.
            if (!connection.out.empty() && connection.quic->write(connection.out.data(), connection.out.size()))
            {
                connection.out.clear();
            }
            connection.quic->flush();
            if (connection.closeAfterFlush || connection.quic->isOver())
            {
                closeConnection(connection);
            }
            return;
        }
        while (!connection.out.empty())
        {
            // With _singleByteWrites each byte goes out in a TLS record of its own, so the link
            // has to put frames together from the smallest possible pieces.
            const size_t chunk = _singleByteWrites ? 1 : std::min(connection.out.size(), kWriteChunk);
            ERR_clear_error();
            const int rc = SSL_write(connection.ssl, connection.out.data(), static_cast<int>(chunk));
            if (rc <= 0)
            {
                const int error = SSL_get_error(connection.ssl, rc);
                // If the write waits for input instead, POLLOUT would not help; the next readable
                // event leads through service back to this flush.
                connection.wantWrite = error == SSL_ERROR_WANT_WRITE;
                if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ)
                {
                    closeConnection(connection);
                }
                return;
            }
            connection.out.erase(connection.out.begin(), connection.out.begin() + rc);
        }
        connection.wantWrite = false;
        // Reached only with out empty, so a 400 or redirect answer has been handed over completely
        // before the connection is closed.
        if (connection.closeAfterFlush)
        {
            closeConnection(connection);
        }
    }

    // Marks the connection and leaves the object in _connections, so callers that hold a reference
    // or walk the list can go on. The TCP socket is shut down but not closed: its number stays
    // taken and cannot turn up as a new connection in the same round. A second call does nothing.
    void TestRelay::closeConnection(Connection& connection)
    {
        if (connection.closed)
        {
            return;
        }
        connection.closed = true;
        if (connection.quic != nullptr)
        {
            connection.quic->close();
            return;
        }
        shutdown(connection.fd, SHUT_RDWR);
    }

    void TestRelay::forgetStreams(int connection)
    {
        for (auto it = _registrations.begin(); it != _registrations.end();)
        {
            // erase returns the next valid iterator, so entries can be removed during the walk.
            it = it->second.connection == connection ? _registrations.erase(it) : std::next(it);
        }
    }
}
