/*
 * Steers a running test relay and reads back what it saw. Controls wrap their change in a lambda
 * and hand it to runOnRelay, so the connection list and behaviour switches are touched on the
 * relay thread alone and need no lock. Observations run on the caller's thread instead and copy,
 * count or clear the records under _recordLock. A test typically sets a behaviour, lets its client
 * act, and polls the observations through waitFor.
 */
#include "TestRelay.h"
#include "TestRelayConnection.h"

#include <algorithm>
#include <chrono>

#include <openssl/ssl.h>

#include <nlohmann/json.hpp>

// The test relay's controls and observations; its event loop is TestRelay.cpp.
namespace RelayTest
{

    // ---- Controls ---------------------------------------------------------------------------------

    void TestRelay::goDown()
    {
        runOnRelay([this] {
            closeListeners();
            for (const auto& connection : _connections)
            {
                closeConnection(*connection);
            }
            // QUIC connections own no descriptor and share this socket, so it goes last, after the
            // connections using it. The -1 is what tells goUp to open it again.
            if (_quicSocket >= 0)
            {
                close(_quicSocket);
                _quicSocket = -1;
            }
        });
    }

    void TestRelay::goUp()
    {
        runOnRelay([this] {
            // Each listener is reopened only if its descriptor is negative, so calling goUp on a
            // relay that is already up changes nothing.
            if (_tlsListener < 0)
            {
                listen(_tlsListener, _tlsPort);
            }
            if (_wssListener < 0)
            {
                listen(_wssListener, _wssPort);
            }
            if (_quicSocket < 0)
            {
                openQuic();
            }
        });
    }

    void TestRelay::dropConnections()
    {
        runOnRelay([this] {
            // closeConnection must leave _connections itself unchanged: erasing an entry there
            // would invalidate this loop, and the one in goDown.
            for (const auto& connection : _connections)
            {
                closeConnection(*connection);
            }
        });
    }

    void TestRelay::setStalled(bool stalled)
    {
        runOnRelay([this, stalled] { _stalled = stalled; });
    }

    void TestRelay::setSilent(bool silent)
    {
        runOnRelay([this, silent] { _silent = silent; });
    }

    void TestRelay::setRegistrationAnswer(const std::string& result, uint16_t nextServerToken)
    {
        runOnRelay([this, result, nextServerToken] {
            _registrationResult = result;
            // Zero, the default argument, keeps the current token. After a call with token 7, a
            // later call that passes only a result changes the result and leaves the token
            // sequence alone.
            if (nextServerToken != 0)
            {
                _nextServerToken = nextServerToken;
            }
        });
    }

    void TestRelay::setRedirect(int status, const std::string& location)
    {
        runOnRelay([this, status, location] {
            _redirectStatus = status;
            _redirectLocation = location;
        });
    }

    // Status 0 is also the initial value of _redirectStatus, so this restores the state of a fresh
    // relay.
    void TestRelay::clearRedirect() { setRedirect(0, ""); }

    void TestRelay::setWrongAccept(bool on)
    {
        runOnRelay([this, on] { _wrongAccept = on; });
    }

    void TestRelay::setGreetingWithUpgrade(bool on)
    {
        runOnRelay([this, on] { _greetingWithUpgrade = on; });
    }

    void TestRelay::setSingleByteWrites(bool on)
    {
        runOnRelay([this, on] { _singleByteWrites = on; });
    }

    void TestRelay::setRoundtripAnswer(int64_t clientTsShiftMs, uint64_t serverIoRxTsNs, uint64_t serverIoTxTsNs)
    {
        runOnRelay([=, this] {
            _roundtripShiftMs = clientTsShiftMs;
            _roundtripRxNs = serverIoRxTsNs;
            _roundtripTxNs = serverIoTxTsNs;
        });
    }

    void TestRelay::sendToAll(const std::vector<uint8_t>& frame)
    {
        runOnRelay([this, frame] {
            for (const auto& connection : _connections)
            {
                // Connections still in their TLS handshake or WebSocket upgrade are skipped, as
                // link bytes would land in the middle of that exchange. Closed ones can still be
                // in the list.
                if (connection->phase == Connection::Phase::open && !connection->closed)
                {
                    sendLinkFrame(*connection, frame);
                }
            }
        });
    }

    void TestRelay::sendRawToAll(const std::vector<uint8_t>& bytes)
    {
        runOnRelay([this, bytes] {
            for (const auto& connection : _connections)
            {
                if (connection->phase == Connection::Phase::open && !connection->closed)
                {
                    // Unlike sendToAll, nothing is wrapped here: for a WebSocket connection the
                    // caller must supply complete WebSocket frames.
                    queueBytes(*connection, bytes);
                }
            }
        });
    }

    void TestRelay::sendPeerAuthRequest(const std::string& material, uint32_t transactionId)
    {
        // The material is stored before the request goes out, so that a quick answer is not
        // checked against the previous material.
        runOnRelay([this, material] { _lastMaterial = material; });
        sendToAll(frameBytes(24, transactionId, nlohmann::json{{"material", material}}.dump()));
    }

    void TestRelay::sendKeyUpdates()
    {
        runOnRelay([this] {
            for (const auto& connection : _connections)
            {
                // The null test must precede SSL_key_update, because QUIC connections have no SSL
                // object here. The call fails on connections below TLS 1.3, which are then passed
                // over.
                if (connection->phase != Connection::Phase::handshake && !connection->closed &&
                    connection->ssl != nullptr && SSL_key_update(connection->ssl, SSL_KEY_UPDATE_REQUESTED) == 1)
                {
                    // SSL_key_update only schedules the message; this call sends it. The requested
                    // variant makes the peer update its sending keys too.
                    SSL_do_handshake(connection->ssl);
                }
            }
        });
    }

    void TestRelay::sendPing(size_t length)
    {
        std::vector<uint8_t> payload(length);
        for (size_t i = 0; i < length; ++i)
        {
            // The pattern gives 1, 8, 15 and so on, wrapping at 256: index 36 gives 253, index 37
            // gives 4. It repeats only after 256 bytes, so lost or reordered bytes show up in the
            // pong.
            payload[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        // 0x89 is a final frame with the ping opcode. It goes to open connections of every kind,
        // so the clients should be WebSocket ones.
        sendRawToAll(webSocketFrame(0x89, payload));
    }

    // 0x88 is a final close frame; its empty payload means no status code is given. The relay's
    // side of the connection is not closed by this call.
    void TestRelay::sendClose() { sendRawToAll(webSocketFrame(0x88, {})); }

    // ---- Observations -------------------------------------------------------------------------------

    size_t TestRelay::connectionCount()
    {
        std::lock_guard<std::mutex> guard(_recordLock);
        return _connectionCount;
    }

    std::vector<TestRelay::Frame> TestRelay::frames()
    {
        std::lock_guard<std::mutex> guard(_recordLock);
        return _frames;
    }

    size_t TestRelay::countFrames(uint16_t op)
    {
        std::lock_guard<std::mutex> guard(_recordLock);
        return static_cast<size_t>(
            std::count_if(_frames.begin(), _frames.end(), [op](const Frame& frame) { return frame.op == op; }));
    }

    void TestRelay::clearFrames()
    {
        std::lock_guard<std::mutex> guard(_recordLock);
        // Only the frames are forgotten; pongs, verdicts, violations and the counters carry on
        // from before.
        _frames.clear();
    }

    std::vector<std::array<uint8_t, 32>> TestRelay::keyingMaterials()
    {
        std::lock_guard<std::mutex> guard(_recordLock);
        return _keyingMaterials;
    }

    std::vector<std::string> TestRelay::upgradeRequests()
    {
        std::lock_guard<std::mutex> guard(_recordLock);
        return _upgradeRequests;
    }

    std::vector<std::vector<uint8_t>> TestRelay::pongs()
    {
        std::lock_guard<std::mutex> guard(_recordLock);
        return _pongs;
    }

    size_t TestRelay::handshakesFailed()
    {
        std::lock_guard<std::mutex> guard(_recordLock);
        return _handshakesFailed;
    }

    std::vector<bool> TestRelay::peerAuthVerdicts()
    {
        std::lock_guard<std::mutex> guard(_recordLock);
        return _peerAuthVerdicts;
    }

    bool TestRelay::waitFor(const std::function<bool()>& condition, int timeoutMs)
    {
        // The steady clock keeps the deadline immune to changes of the system time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // The condition runs on the calling thread with no lock held, so it can call the
        // observations, which take the non-recursive _recordLock. It is tested before the
        // deadline, so even a timeout of 0 checks it once.
        while (!condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // ---- Frames -------------------------------------------------------------------------------------

    std::vector<std::string> TestRelay::violations()
    {
        std::lock_guard<std::mutex> guard(_recordLock);
        return _violations;
    }

    void TestRelay::reportViolation(const std::string& violation)
    {
        std::lock_guard<std::mutex> guard(_recordLock);
        _violations.push_back(violation);
        _recorded.notify_all();
    }

}
