/*
 * Listens on a loopback port chosen by the kernel and handles connections one after another on a
 * background thread. For each one it optionally completes a TLS handshake, reads up to the end of
 * the request headers, records what came, and then writes the scripted pieces or stays silent. The
 * test's thread reads the port, the connection count and the recorded requests while the server
 * runs. Destruction raises a stop flag that the loops poll, then joins the thread.
 */
#pragma once

// A one-thread HTTP or HTTPS server on 127.0.0.1 for fetch tests: it answers every connection with
// scripted response pieces, and keeps the requests it read.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

class LocalHttpServer
{
public:
    struct Options
    {
        std::vector<std::string> pieces; // written in turn, with a pause between them
        int pauseMs = 50;
        bool silent = false; // accept, then never answer
        std::string certificatePem;
        std::string keyPem; // TLS when both are set
    };

    static Options answering(std::vector<std::string> pieces)
    {
        Options options;
        options.pieces = std::move(pieces);
        return options;
    }

    // The port is left at 0 for bind to choose, and getsockname reads back the choice, so port()
    // is valid as soon as the constructor returns. The socket listens before the thread starts, so
    // a client may connect at once.
    explicit LocalHttpServer(Options options) : _options(std::move(options))
    {
        _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
        listen(_listener, 8);
        if (!_options.certificatePem.empty())
            makeContext();
        // Started last, in the body: the thread uses the context and also members declared after
        // _thread, which are all constructed by now.
        _thread = std::thread([this] { serve(); });
    }

    // The flag comes before the join, or serve() would not end. The socket and context are
    // released after it, because the thread uses both. Without TLS the context is null, which
    // SSL_CTX_free accepts.
    ~LocalHttpServer()
    {
        _stop = true;
        _thread.join();
        close(_listener);
        SSL_CTX_free(_context);
    }

    int port() const { return _port; }

    // Returns a copy, since the server's thread may append while the caller looks through the
    // result.
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _requests;
    }

    // Counts accepted connections, including those whose TLS handshake fails, so it can exceed the
    // number of requests.
    int connections() const { return _connections.load(); }

private:
    // The context takes its own references to the certificate and the key, so the local ones are
    // freed here. A length of -1 makes the BIO read up to the terminating zero.
    void makeContext()
    {
        _context = SSL_CTX_new(TLS_server_method());
        BIO* certificate = BIO_new_mem_buf(_options.certificatePem.data(), -1);
        X509* x509 = PEM_read_bio_X509(certificate, nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(_context, x509);
        X509_free(x509);
        BIO_free(certificate);
        BIO* key = BIO_new_mem_buf(_options.keyPem.data(), -1);
        EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
        SSL_CTX_use_PrivateKey(_context, pkey);
        EVP_PKEY_free(pkey);
        BIO_free(key);
    }

    bool waitReadable(int fd, int ms)
    {
        pollfd entry{fd, POLLIN, 0};
        return poll(&entry, 1, ms) > 0;
    }

    void serve()
    {
        while (!_stop)
        {
            // The short wait lets the loop look at the stop flag about every 50 ms instead of
            // blocking in accept.
            if (!waitReadable(_listener, 50))
                continue;
            const int fd = accept(_listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            ++_connections;
            handle(fd);
            close(fd);
        }
    }

    void handle(int fd)
    {
        // A client that connects and sends nothing ends a read after two seconds, so it cannot
        // block the thread, and with it the destructor, for good.
        timeval timeout{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        SSL* ssl = nullptr;
        if (_context != nullptr)
        {
            ssl = SSL_new(_context);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1)
            {
                SSL_free(ssl);
                return;
            }
        }
        std::string request;
        char chunk[4096];
        // Reads just to the end of the headers. Body bytes are kept if they arrive along with
        // them, but are not waited for.
        while (request.find("\r\n\r\n") == std::string::npos)
        {
            const int got = ssl != nullptr ? SSL_read(ssl, chunk, sizeof(chunk))
                                           : static_cast<int>(recv(fd, chunk, sizeof(chunk), 0));
            if (got <= 0)
                break;
            request.append(chunk, static_cast<size_t>(got));
        }
        {
            // Recorded before the answer is sent, so a client that has seen a reply finds its
            // request here. A request cut off by a close or timeout is recorded as far as it came,
            // even when empty.
            std::lock_guard<std::mutex> guard(_lock);
            _requests.push_back(request);
        }
        if (_options.silent)
        {
            // Keeps this connection open until destruction; no other connection is accepted
            // meanwhile. The stop flag then also skips the pieces below.
            while (!_stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (size_t i = 0; i < _options.pieces.size() && !_stop; ++i)
        {
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(_options.pauseMs));
            const std::string& piece = _options.pieces[i];
            if (ssl != nullptr)
                SSL_write(ssl, piece.data(), static_cast<int>(piece.size()));
            else
                send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        }
        if (ssl != nullptr)
        {
            // Tells the client that the TLS stream ended on purpose. The descriptor stays open
            // here and is closed by serve().
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
    }

    Options _options;
    int _listener = -1;
    int _port = 0;
    SSL_CTX* _context = nullptr;
    std::thread _thread;
    std::atomic<bool> _stop{false};
    std::atomic<int> _connections{0};
    std::mutex _lock;
    std::vector<std::string> _requests;
};
