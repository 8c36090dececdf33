/*
 * Carries packets over a UDP socket connected to one destination, encrypted when a streaming
 * password is set. start resolves the destination, opens a loopback wakeup socket, prepares the
 * ciphers and launches the reader thread. That thread works in cycles: it opens the socket, starts
 * the sender, sends probes and stays in readLoop until an error or a stop, then pauses and begins
 * again. Accepted payloads reach the receiver on the reader thread. stop clears _running, wakes
 * the poll through the wakeup socket and joins the reader before the socket and ciphers go.
 */
#include "nhleaf/SharedKeyUdpStreamer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include "nhleaf/ProtocolUtils.h"
#include "shared/base/Logger.h"
#include "shared/base/Platform.h"
#include "shared/crypto/CryptoThreadEnd.h"
#include "shared/runtime/TimerManager.h"
#include "shared/util/Utils.h"
#include "shared/util/UtilsNetwork.h"

namespace
{
    constexpr int64_t kPauseStepMs = 100;
    // The pause after a failed set-up is cut to this before the step is added, so repeated
    // failures wait 1500, 3000, 4500 ms and so on up to 28500 + 1500 = 30000 ms.
    constexpr int64_t kSetupPauseCeilingMs = 28500;
    constexpr int64_t kSetupPauseStepMs = 1500;
    // An hour is no delay for a stop, which wakes the poll through the wakeup socket; a timeout
    // merely polls again.
    constexpr int kReadWaitMs = 3600 * 1000;
    constexpr size_t kMaxPasswordBytes = 256;
    constexpr size_t kKillPacketSize = 32;

    bool debugSwitchOn()
    {
        const char* value = getenv("ZQV_DEBUG_UDP_STREAMER_IN_RELEASE");
        // Only the first character counts, so "true", "Yes" and "1" switch it on. strchr also
        // finds the terminating zero of its list, hence the last test, which keeps an empty
        // variable off.
        return value != nullptr && std::strchr("TtYy1", value[0]) != nullptr && value[0] != 0;
    }
}

// Members are initialised in the order of their declaration, so _name must be declared before
// _logTag, and _logTag before _datagramReader. The receiver is held as a plain pointer and called
// from the reader thread, so it must live until stop has returned.
SharedKeyUdpStreamer::SharedKeyUdpStreamer(const char* name, IPacketReceiver* receiver, unsigned long receiverId)
    : _name(name != nullptr && name[0] != 0 ? name : "?"),
      _logTag("udp." + _name),
      _receiver(receiver),
      _receiverId(receiverId),
      _debugSwitch(debugSwitchOn()),
      _clock(&TimerManager::getNowMs),
      _receiveBuffer(std::make_unique<uint8_t[]>(kReceiveBufferSize)),
      _datagramReader(_logTag)
{}

SharedKeyUdpStreamer::~SharedKeyUdpStreamer()
{
    stop();
    std::lock_guard<std::mutex> guard(_queueLock);
    _queue.clear();
}

// ---- Start and stop ---------------------------------------------------------------------------------

bool SharedKeyUdpStreamer::start()
{
    if (_running.load())
    {
        return true;
    }
    TAVRIC_LOGD(_logTag.c_str(), "starting rx=???????:%d, tx=%s:%d", localPort, destinationAddress.c_str(),
                destinationPort);
    _destinationLength = 0;
    _lastRxTs = 0;
    std::string reason;
    if (!destinationAddress.empty() && destinationPort >= 1)
    {
        const int length = Utils::makeIpDestination(destinationAddress.c_str(), destinationPort, &_destination,
                                                    addressFamilyPreference);
        if (length <= 0)
        {
            reason = "invalid target ip address";
        }
        else
        {
            _destinationLength = static_cast<socklen_t>(length);
        }
    }
    if (reason.empty())
    {
        _wakeupSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        socklen_t length = sizeof(_wakeupAddress);
        // Port 0 lets the system pick a free loopback port. getsockname then writes the chosen
        // port back into _wakeupAddress, which is where stop sends its packet.
        std::memset(&_wakeupAddress, 0, sizeof(_wakeupAddress));
        _wakeupAddress.sin_family = AF_INET;
        _wakeupAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (_wakeupSocket < 0)
        {
            TAVRIC_LOGE(_logTag.c_str(), "cannot create wakeup socket - errno=%d", errno);
            reason = "cannot create wakeup socket";
        }
        else if (bind(_wakeupSocket, reinterpret_cast<sockaddr*>(&_wakeupAddress), sizeof(_wakeupAddress)) != 0)
        {
            reason = "bind() failed for wakeup socket";
        }
        else if (getsockname(_wakeupSocket, reinterpret_cast<sockaddr*>(&_wakeupAddress), &length) != 0)
        {
            reason = "getsockname() failed for wakeup socket";
        }
    }
    _encrypted = !streamingPassword.empty();
    if (reason.empty() && _encrypted)
    {
        setupCrypto(reason);
    }
    if (!reason.empty())
    {
        // Every failure above ends here, whatever was already made: closeWakeup skips a socket
        // that was never opened and clearCrypto accepts empty pointers, so a later start begins
        // afresh.
        closeWakeup();
        TAVRIC_LOGF(_logTag.c_str(), "exception encountered in start() [%s]", reason.c_str());
        clearCrypto();
        _running = false;
        return false;
    }

    // The datagram reader gets a plain pointer to the decryptor, which stop destroys, so it has to
    // be configured anew on each start. Without a password the pointer is null.
    _datagramReader.configure(_decryptor.get(), sessionId);
    _running = true;
    // Both events are reset before the thread exists; a reset after that could wipe out its notify
    // and leave a waiter hanging.
    _readerStarted.reset();
    _readerEnded.reset();
    _reader = std::thread(&SharedKeyUdpStreamer::readerThread, this);
    _readerStarted.wait();
    return true;
}

// Decodes the hex password, derives a 256-bit key from it and builds both ciphers, plus an IV pool
// when ivFieldBytes is above 0. On false the reason is set, but an encryptor or decryptor may
// already exist; start clears them.
bool SharedKeyUdpStreamer::setupCrypto(std::string& reason)
{
    void* self = static_cast<void*>(this);
    if (!Crypto::doesCryptoPasswordPassSniffTest(streamingPassword.c_str()))
    {
        TAVRIC_LOGE(_logTag.c_str(), "{%p} crypto password invalid", self);
        reason = "crypto password invalid";
        return false;
    }
    if (cryptoType < 1 || cryptoType > 4)
    {
        TAVRIC_LOGE(_logTag.c_str(), "{%p} crypto type invalid", self);
        reason = "crypto type invalid";
        return false;
    }
    uint8_t passwordBytes[kMaxPasswordBytes];
    const size_t passwordLength =
        Utils::hexStringToBytes(streamingPassword.c_str(), passwordBytes, sizeof(passwordBytes));
    if (passwordLength == 0)
    {
        TAVRIC_LOGE(_logTag.c_str(), "{%p} crypto key size invalid", self);
        reason = "crypto key size invalid";
        return false;
    }
    uint8_t key[32] = {};
    const bool derived = Crypto::aesKeyFromPassword(passwordBytes, passwordLength, key) == sizeof(key);
    // Wiped before the result is looked at, so the password bytes are gone on success and failure
    // alike.
    OPENSSL_cleanse(passwordBytes, sizeof(passwordBytes));
    if (!derived)
    {
        TAVRIC_LOGE(_logTag.c_str(), "{%p} PBKDF2 algorithm failed", self);
        reason = "PBKDF2 algorithm failed";
        return false;
    }
    TAVRIC_LOGD(_logTag.c_str(), "{%p} crypto set", self);
    // Types 1 and 2 select AES-256-CBC, 3 and 4 ChaCha20; other values were refused above.
    const Crypto::Transformer::Algorithm_t algorithm =
        cryptoType <= 2 ? Crypto::Transformer::algAes256Cbc : Crypto::Transformer::algChaCha20;
    _encryptor.reset(Crypto::newEncryptor(algorithm, key, 256));
    if (_encryptor == nullptr)
    {
        OPENSSL_cleanse(key, sizeof(key));
        TAVRIC_LOGE(_logTag.c_str(), "{%p} failed to create an encryptor", self);
        reason = "failed to create an encryptor";
        return false;
    }
    _decryptor.reset(Crypto::newDecryptor(algorithm, key, 256));
    if (_decryptor == nullptr)
    {
        OPENSSL_cleanse(key, sizeof(key));
        TAVRIC_LOGE(_logTag.c_str(), "{%p} failed to create a decryptor", self);
        reason = "failed to create a decryptor";
        return false;
    }
    if (_debugSwitch)
    {
        // The password itself stays out of every log.
        TAVRIC_LOGI(_logTag.c_str(), "{%p} using udp streaming master pwd=*** (%zu characters), ivBytes=%u", self,
                    streamingPassword.size(), static_cast<unsigned>(ivFieldBytes));
    }
    _ivPool.reset();
    bool pooled = true;
    if (ivFieldBytes > 0)
    {
        uint8_t* pool = nullptr;
        pooled = Crypto::createRandomBytesFromPassphrase(key, sizeof(key), ivFieldBytes, &pool, nullptr, nullptr);
        _ivPool.reset(pool);
        if (pooled && _ivPool != nullptr)
        {
            for (Crypto::Transformer* transformer : {_encryptor.get(), _decryptor.get()})
            {
                // Both ciphers point into the one pool that _ivPool owns, so it must outlive them.
                // The size they are given is half the field: 64 bytes make a pool size of 32.
                transformer->ivPool = _ivPool.get();
                transformer->ivPoolSize = ivFieldBytes / 2;
            }
        }
    }
    // The pool derivation is the key's last use here, so it cannot be wiped earlier.
    OPENSSL_cleanse(key, sizeof(key));
    if (!pooled || (ivFieldBytes > 0 && _ivPool == nullptr))
    {
        reason = "IV pool derivation failed";
        return false;
    }
    return true;
}

void SharedKeyUdpStreamer::clearCrypto()
{
    // The ciphers go before the pool because they may hold pointers into it.
    _encryptor.reset();
    _decryptor.reset();
    _ivPool.reset();
}

// Blocks until the reader thread has ended, so it must not be called on that thread, which
// includes the receiver callbacks made from it.
bool SharedKeyUdpStreamer::stop()
{
    if (!_running.load())
    {
        closeWakeup();
        return true;
    }
    // Cleared before the packet is sent: the reader tests the flag as soon as its poll returns,
    // and would otherwise drain the packet and go back to waiting.
    _running = false;
    const int killer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (killer < 0)
    {
        TAVRIC_LOGE(_logTag.c_str(), "cannot create socket for wakeup sendto");
    }
    else
    {
        uint8_t kill[kKillPacketSize];
        std::memset(kill, 'A', sizeof(kill));
        if (sendto(killer, kill, sizeof(kill), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&_wakeupAddress),
                   sizeof(_wakeupAddress)) != static_cast<ssize_t>(sizeof(kill)))
        {
            TAVRIC_LOGE(_logTag.c_str(), "sendto failed for wakeup socket");
        }
        else
        {
            TAVRIC_LOGD(_logTag.c_str(), "sent kill packet");
        }
        close(killer);
    }
    _readerEnded.wait();
    if (_reader.joinable())
    {
        _reader.join();
    }
    // Closed after the join, since until then the reader may still be polling or reading this
    // descriptor.
    if (_socket >= 0)
    {
        close(_socket);
        _socket = -1;
    }
    {
        // The join already keeps the reader off the decryptor; the lock keeps the encryptor from
        // vanishing under code that is using it with _encryptLock held.
        std::lock_guard<std::mutex> guard(_encryptLock);
        clearCrypto();
    }
    closeWakeup();
    return true;
}

void SharedKeyUdpStreamer::closeWakeup()
{
    if (_wakeupSocket >= 0)
    {
        close(_wakeupSocket);
        _wakeupSocket = -1;
    }
}

// ---- Reader -------------------------------------------------------------------------------------------

void SharedKeyUdpStreamer::readerThread()
{
    const CryptoThreadEnd cryptoThreadEnd;
    PlatformSetThreadName("skus");
    void* self = static_cast<void*>(this);
    TAVRIC_LOGD(_logTag.c_str(), "{%p} starting reader", self);
    _alive = false;
    _readerStarted.notify();
    int64_t pause = 0;
    while (_running.load())
    {
        _lastRxTs = 0;
        // The sender uses the socket: it stops first.
        stopSenderThread();
        if (_socket >= 0)
        {
            close(_socket);
            _socket = -1;
        }
        if (pause > 0)
        {
            TAVRIC_LOGD(_logTag.c_str(), "{%p} pause for %ld before connection", self, static_cast<long>(pause));
            // Sleeps in steps of 100 ms so that a stop is noticed within about one step. A pause
            // of 1550 ms takes 16 steps, or 1600 ms.
            for (int64_t waited = 0; waited < pause && _running.load(); waited += kPauseStepMs)
            {
                usleep(static_cast<useconds_t>(kPauseStepMs * 1000));
            }
            if (!_running.load())
            {
                break;
            }
        }
        TAVRIC_LOGD(_logTag.c_str(), "{%p} trying connection", self);
        if (!setupSocket())
        {
            // The step is added to whatever pause came before, so a set-up that fails after a read
            // error with a 700 ms pause waits 2200 ms next.
            pause = std::min(pause, kSetupPauseCeilingMs) + kSetupPauseStepMs;
            continue;
        }
        if (_destinationLength != 0)
        {
            startSendThread();
            // Sending probes does not make the stream connected; that takes a datagram accepted in
            // handleDatagram.
            sendCycleProbes();
        }
        pause = readLoop();
        endCycle();
    }
    // Covers leaving the loop by a break or a stop. After a cycle that already ended this repeats
    // harmlessly, and it runs before _readerEnded so that the disconnect is reported before stop
    // returns.
    endCycle();
    _readerEnded.notify();
    TAVRIC_LOGD(_logTag.c_str(), "{%p} done", self);
}

void SharedKeyUdpStreamer::endCycle()
{
    stopSenderThread();
    // The exchange reads and clears the flag in one step, so one connected period yields at most
    // one disconnect report from here, however often endCycle runs.
    if (_alive.exchange(false))
    {
        _receiver->onPacketReceiverDisconnected(_receiverId);
    }
}

bool SharedKeyUdpStreamer::setupSocket()
{
    void* self = static_cast<void*>(this);
    const int family = Utils::ipAddressFamily(destinationAddress.c_str());
    if (family != AF_INET && family != AF_INET6)
    {
        TAVRIC_LOGE(_logTag.c_str(), "{%p} invalid ip address family '%s'", self, destinationAddress.c_str());
        return false;
    }
    // The failures below return with the socket still open. The next round of readerThread closes
    // it, or stop does after the join.
    _socket = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (_socket < 0)
    {
        TAVRIC_LOGE(_logTag.c_str(), "{%p} socket(RX) failed, errno=%d", self, errno);
        return false;
    }
    // Address reuse only: SO_REUSEPORT would spread the relay's unicast datagrams over sockets.
    if (!Utils::setSocketReuseAddr(_socket, true))
    {
        TAVRIC_LOGW(_logTag.c_str(), "{%p} setsockopt(SO_REUSEADDR) failed, errno=%d", self, errno);
    }
    if (ttl >= 1)
    {
        Utils::setSocketTransmitTtl(_socket, ttl);
    }
    sockaddr_storage local{};
    local.ss_family = static_cast<sa_family_t>(family);
    const socklen_t localLength = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // A localPort of 0 or below binds to port 0, which lets the system choose one.
    if (!Utils::setAddressPort(local, localPort > 0 ? localPort : 0, true))
    {
        TAVRIC_LOGE(_logTag.c_str(), "{%p} local port %d is not a port (0..65535)", self, localPort);
        return false;
    }
    if (bind(_socket, reinterpret_cast<sockaddr*>(&local), localLength) != 0)
    {
        TAVRIC_LOGE(_logTag.c_str(), "{%p} bind(RX) failed, errno=%d", self, errno);
        return false;
    }
    // Connecting a UDP socket sends nothing. It fixes the peer, so the kernel delivers that peer's
    // datagrams alone from here on and can report network errors on the socket.
    if (connect(_socket, reinterpret_cast<const sockaddr*>(&_destination), _destinationLength) != 0)
    {
        TAVRIC_LOGE(_logTag.c_str(), "{%p} connect failed, errno=%d", self, errno);
        return false;
    }
    Utils::setSocketTransmitPriority(_socket, txPriority, 0, 0, 0);
    return true;
}

void SharedKeyUdpStreamer::sendCycleProbes()
{
    for (int i = 0; i < kProbesPerCycle; ++i)
    {
        sendKeepAlive();
    }
}

// Gives 100 to 1599 ms: the remainder runs from 0 to 1499.
int64_t SharedKeyUdpStreamer::randomPause() const { return 100 + static_cast<int64_t>(Crypto::random32() % 1500); }

// Returns the pause before the next cycle: 0 when stopping, a random one after a socket error. Odd
// or unwanted datagrams are skipped without ending the cycle.
int64_t SharedKeyUdpStreamer::readLoop()
{
    void* self = static_cast<void*>(this);
    while (_running.load())
    {
        pollfd entries[2] = {{_socket, POLLIN, 0}, {_wakeupSocket, POLLIN, 0}};
        const int ready = poll(entries, 2, kReadWaitMs);
        if (!_running.load())
        {
            TAVRIC_LOGD(_logTag.c_str(), "{%p} not running - exiting read loop", self);
            return 0;
        }
        if (ready < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            TAVRIC_LOGD(_logTag.c_str(), "{%p} select() failed - exiting read loop, errno=%lu", self,
                        static_cast<unsigned long>(errno));
            return randomPause();
        }
        if (ready == 0)
        {
            TAVRIC_LOGD(_logTag.c_str(), "select() timeout");
            continue;
        }
        if ((entries[1].revents & POLLIN) != 0)
        {
            // Nothing but a stop writes here; whatever else arrives is read and dropped.
            uint8_t discard[64];
            while (recv(_wakeupSocket, discard, sizeof(discard), MSG_DONTWAIT) > 0)
            {}
        }
        // An error together with readable data goes on to the receive, so a waiting datagram is
        // not thrown away with the socket.
        if ((entries[0].revents & (POLLERR | POLLNVAL)) != 0 && (entries[0].revents & POLLIN) == 0)
        {
            TAVRIC_LOGD(_logTag.c_str(), "{%p} socket exception - exiting read loop", self);
            return randomPause();
        }
        if ((entries[0].revents & POLLIN) == 0)
        {
            continue;
        }
        sockaddr_storage source{};
        // MSG_TRUNC: the length returned is the datagram's own, so a cut one shows.
        const ssize_t received =
            Utils::recvfromex(_socket, _receiveBuffer.get(), kReceiveBufferSize, MSG_TRUNC | MSG_DONTWAIT,
                              reinterpret_cast<uint8_t*>(&source), nullptr);
        // A UDP datagram may be empty, so 0 does not mean that the peer closed, as it would on
        // TCP.
        if (received == 0)
        {
            TAVRIC_LOGD(_logTag.c_str(), "{%p} ignoring zero-length datagram", self);
            continue;
        }
        if (received < 0)
        {
            // Readiness from poll is no promise: the datagram may be gone by the time of the
            // receive, and MSG_DONTWAIT then yields EAGAIN instead of blocking.
            if (errno == EINTR || errno == EAGAIN)
            {
                continue;
            }
            TAVRIC_LOGD(_logTag.c_str(), "{%p} recv failed bytesRead=%zd errno=%d", self, received, errno);
            return randomPause();
        }
        if (static_cast<size_t>(received) > kReceiveBufferSize)
        {
            if (_readerWarnings.truncated.admit(static_cast<uint64_t>(_clock())))
                TAVRIC_LOGE(_logTag.c_str(), "{%p} datagram of %zd bytes truncated - discarding%s", self, received,
                            _readerWarnings.truncated.suffix());
            continue;
        }
        // Needed although the socket is connected: a datagram that was queued between bind and
        // connect can come from any sender.
        if (_destinationLength != 0 && !isFromDestination(source))
        {
            TAVRIC_LOGD(_logTag.c_str(),
                        "{%p} ignoring datagram from unexpected peer (expected configured destination)", self);
            continue;
        }
        if (_debugSwitch)
        {
            TAVRIC_LOGD(_logTag.c_str(), "{%p} read %zd bytes", self, received);
        }
        handleDatagram(static_cast<size_t>(received), source);
    }
    TAVRIC_LOGD(_logTag.c_str(), "{%p} not running - exiting read loop", self);
    return 0;
}

bool SharedKeyUdpStreamer::isFromDestination(const sockaddr_storage& source) const
{
    if (source.ss_family != _destination.ss_family)
    {
        return false;
    }
    if (source.ss_family == AF_INET)
    {
        const auto* from = reinterpret_cast<const sockaddr_in*>(&source);
        const auto* to = reinterpret_cast<const sockaddr_in*>(&_destination);
        return from->sin_port == to->sin_port && from->sin_addr.s_addr == to->sin_addr.s_addr;
    }
    if (source.ss_family == AF_INET6)
    {
        const auto* from = reinterpret_cast<const sockaddr_in6*>(&source);
        const auto* to = reinterpret_cast<const sockaddr_in6*>(&_destination);
        // Fields are compared one by one because the flow label may differ for the same peer. The
        // scope matters for link-local addresses, where fe80::1 on two interfaces is two hosts.
        return from->sin6_port == to->sin6_port &&
               std::memcmp(&from->sin6_addr, &to->sin6_addr, sizeof(in6_addr)) == 0 &&
               from->sin6_scope_id == to->sin6_scope_id;
    }
    return false;
}

void SharedKeyUdpStreamer::handleDatagram(size_t length, const sockaddr_storage& source)
{
    void* self = static_cast<void*>(this);
    StreamDatagramReader::Accepted datagram;
    // A rejected datagram leaves before _lastRxTs and _alive are touched, so it can neither
    // connect the stream nor make it look active.
    if (!_datagramReader.read(_receiveBuffer.get(), length, datagram))
    {
        return;
    }
    const int64_t now = _clock();
    // readerThread sets _lastRxTs to 0 for each cycle, so this holds for the cycle's first
    // accepted datagram, whatever its op. The receiver hears of the connection before it gets any
    // data.
    if (_lastRxTs.load() == 0 && !_alive.load())
    {
        _alive = true;
        _receiver->onPacketReceiverConnected(_receiverId);
    }
    _lastRxTs = now;

    const uint8_t* payload = datagram.payload;
    const size_t payloadLength = datagram.payloadLength;
    const uint8_t op = datagram.op;
    if (op == opData)
    {
        ReferencePtr<ReferencedBuffer> buffer =
            _receiver->onPacketReceiverAllocateReferencedBuffer(_receiverId, payload, payloadLength);
        // Without a buffer from the receiver this packet alone is dropped; the cycle goes on.
        if (buffer == nullptr)
        {
            if (_readerWarnings.allocationFailed.admit(static_cast<uint64_t>(now)))
                TAVRIC_LOGE(_logTag.c_str(), "{%p} onPacketReceiverAllocateReferencedBuffer failed%s", self,
                            _readerWarnings.allocationFailed.suffix());
            return;
        }
        // The metadata block has a fixed size: the source address is cut to fit or followed by
        // zeros.
        uint8_t block[kSourceAddressBlockSize] = {};
        std::memcpy(block, &source, std::min(sizeof(source), sizeof(block)));
        // The length is reset so that the address block lands at the start, whatever metadata the
        // receiver's buffer came with.
        buffer->metadata.length = 0;
        buffer->metadata.append(block, sizeof(block));
        _receiver->onPacketReceived(_receiverId, std::move(buffer));
    }
    else if (op == opKeepaliveResponse)
    {
        if (payloadLength == kKeepalivePayloadSize)
        {
            int64_t sent = 0;
            // The payload begins with a time that is compared with this clock: 10200 sent and
            // 10250 now give 50 ms. It is copied out because the payload need not be aligned for
            // an int64_t.
            std::memcpy(&sent, payload, sizeof(sent));
            TAVRIC_LOGD(_logTag.c_str(), "keepalive response RTT ~%lld ms", static_cast<long long>(now - sent));
            // Reached when _alive was cleared after the cycle's first datagram. The flag is
            // restored without a connected callback, as _lastRxTs was no longer 0 above.
            if (!_alive.load())
            {
                TAVRIC_LOGD(_logTag.c_str(), "keepalive probe OK; restoring internal connected state");
                _alive = true;
            }
        }
    }
    else
    {
        // An unknown op delivers nothing, but its datagram has already counted as received in
        // _lastRxTs.
        if (_readerWarnings.invalidOp.admit(static_cast<uint64_t>(now)))
            TAVRIC_LOGE(_logTag.c_str(), "invalid op %d from session=%llu%s", op,
                        static_cast<unsigned long long>(datagram.session), _readerWarnings.invalidOp.suffix());
    }
}
