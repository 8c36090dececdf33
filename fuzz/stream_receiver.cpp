// The shared-key UDP streamer as a whole: a running streamer whose relay is a loopback socket of
// this process. The first byte picks the form (0 plain, 1 to 4 the crypto type, bit 3 an IV pool);
// then each step is a selector byte and its fields: 0 a datagram the relay seals (op, session right
// or not, a counter step of -128..127, a payload), 1 raw bytes from the relay's socket, 2 bytes from
// a stranger's socket, 3 an answer to the streamer's last probe, 4 housekeeping after the clock
// moved, 5 a frame the link sends. A last data datagram from the relay ends the run once it is in.
// Every datagram the streamer sends opens with the keys, names the session, carries a counter that
// is never 0 and never repeats, and is a probe of 8 bytes or a frame with its header big-endian; a
// payload handed to the link lies within a datagram and carries the source address block.

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "nhleaf/SharedKeyUdpStreamer.h"
#include "nhleaf/UdpKeys.h"
#include "shared/memory/BufferPool.h"

namespace
{
    using RelayTest::UdpKeys;

    constexpr char kPassword[] = "00112233445566778899aabbccddeeff";
    constexpr uint64_t kSession = 0x0102030405060708ull;
    const std::vector<uint8_t> kLastPayload = {'l', 'a', 's', 't'};

    std::atomic<int64_t> s_nowMs{1000000};
    int64_t fakeClock() { return s_nowMs.load(); }

    class Receiver : public IPacketReceiver
    {
    public:
        // A path that went quiet is dropped silently, so a connection may follow another.
        void onPacketReceiverConnected(unsigned long context) override
        {
            FUZZ_CHECK(context == 0);
            ++_connected;
        }
        void onPacketReceiverConnectFailed(unsigned long) override { FUZZ_CHECK(false); }
        void onPacketReceiverDisconnected(unsigned long) override { FUZZ_CHECK(++_disconnected <= _connected); }
        void onPacketReceived(unsigned long, ReferencePtr<ReferencedBuffer> buffer) override
        {
            FUZZ_CHECK(buffer->payload.length <= SharedKeyUdpStreamer::kReceiveBufferSize);
            FUZZ_CHECK(buffer->metadata.length == SharedKeyUdpStreamer::kSourceAddressBlockSize);
            const std::vector<uint8_t> payload(buffer->payload.data, buffer->payload.data + buffer->payload.length);
            if (payload == kLastPayload)
                _lastIn = true;
        }
        ReferencePtr<ReferencedBuffer> onPacketReceiverAllocateReferencedBuffer(unsigned long,
                                                                                const unsigned char* data,
                                                                                unsigned long length) override
        {
            return _pool.allocate(data, length);
        }
        bool lastIn() const { return _lastIn.load(); }

    private:
        std::atomic<int> _connected{0};
        std::atomic<int> _disconnected{0};
        std::atomic<bool> _lastIn{false};
        BufferPool _pool;
    };

    int loopbackSocket(sockaddr_in& address)
    {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        address = sockaddr_in{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        FUZZ_CHECK(fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                   getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        return fd;
    }

    // The streamer's socket, found among this process's descriptors by its two ends. The relay
    // sends no faster than the streamer reads: the kernel drops what overflows a socket's buffer,
    // and the run would then depend on the machine's load rather than on the input.
    class StreamerInbox
    {
    public:
        void waitForRoom(const sockaddr_in& streamer, const sockaddr_in& relay)
        {
            if (!joins(_fd, streamer, relay))
                _fd = find(streamer, relay);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (_fd >= 0 && isHalfFull() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }

    private:
        static bool joins(int fd, const sockaddr_in& streamer, const sockaddr_in& relay)
        {
            sockaddr_in local{};
            sockaddr_in peer{};
            socklen_t localLength = sizeof(local);
            socklen_t peerLength = sizeof(peer);
            int type = 0;
            socklen_t typeLength = sizeof(type);
            return fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_DGRAM &&
                   getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
                   local.sin_family == AF_INET && local.sin_port == streamer.sin_port &&
                   getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
                   peer.sin_family == AF_INET && peer.sin_port == relay.sin_port &&
                   peer.sin_addr.s_addr == relay.sin_addr.s_addr;
        }

        static int find(const sockaddr_in& streamer, const sockaddr_in& relay)
        {
            std::error_code error;
            for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
                 !error && it != std::filesystem::end(it); it.increment(error))
            {
                const int fd = std::atoi(it->path().filename().c_str());
                if (joins(fd, streamer, relay))
                    return fd;
            }
            return -1;
        }

        bool isHalfFull() const
        {
            uint32_t memory[SK_MEMINFO_VARS] = {};
            socklen_t length = sizeof(memory);
            return getsockopt(_fd, SOL_SOCKET, SO_MEMINFO, memory, &length) == 0 &&
                   memory[SK_MEMINFO_RMEM_ALLOC] > memory[SK_MEMINFO_RCVBUF] / 2;
        }

        int _fd = -1;
    };

    class Relay
    {
    public:
        Relay(bool keyed, uint16_t cryptoType, uint16_t ivFieldBytes)
            : _keyed(keyed), _keys(kPassword, cryptoType, ivFieldBytes)
        {
            _fd = loopbackSocket(_address);
            sockaddr_in ignored{};
            _stranger = loopbackSocket(ignored);
        }
        ~Relay()
        {
            close(_fd);
            close(_stranger);
        }

        int port() const { return ntohs(_address.sin_port); }

        // Takes in what the streamer sent and checks it; false until its address is known.
        bool collect(int waitMs)
        {
            pollfd entry{_fd, POLLIN, 0};
            poll(&entry, 1, waitMs);
            uint8_t buffer[4096 + 64];
            while (true)
            {
                socklen_t length = sizeof(_streamer);
                const ssize_t got =
                    recvfrom(_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&_streamer), &length);
                if (got <= 0)
                    break;
                _known = true;
                check(_keyed ? _keys.open(buffer, static_cast<size_t>(got))
                             : std::vector<uint8_t>(buffer, buffer + got));
            }
            return _known;
        }

        void sendSealed(uint8_t op, bool rightSession, int8_t counterStep, const std::vector<uint8_t>& payload)
        {
            _counter += counterStep;
            _highest = std::max(_highest, _counter);
            std::vector<uint8_t> plain = UdpKeys::header(op, rightSession ? kSession : kSession ^ 1, _counter);
            if (!_keyed)
                plain.resize(SharedKeyUdpStreamer::kPlainHeaderSize);
            plain.insert(plain.end(), payload.begin(), payload.end());
            sendRaw(_keyed ? _keys.seal(plain) : plain, _fd);
        }
        void sendLast()
        {
            _counter = _highest;
            sendSealed(SharedKeyUdpStreamer::opData, true, 1, kLastPayload);
        }
        void answerProbe()
        {
            if (!_probe.empty())
                sendSealed(SharedKeyUdpStreamer::opKeepaliveResponse, true, 1, _probe);
        }
        void sendRaw(const std::vector<uint8_t>& datagram, int from)
        {
            if (!_known)
                return;
            _inbox.waitForRoom(_streamer, _address);
            sendto(from, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&_streamer),
                   sizeof(_streamer));
        }
        int stranger() const { return _stranger; }
        int own() const { return _fd; }

    private:
        void check(const std::vector<uint8_t>& plain)
        {
            const size_t header = _keyed ? SharedKeyUdpStreamer::kHeaderSize : SharedKeyUdpStreamer::kPlainHeaderSize;
            FUZZ_CHECK(plain.size() >= header && plain[0] == 1 && plain[1] == 0);
            uint64_t session = 0;
            for (int i = 0; i < 8; ++i)
                session = session << 8 | plain[3 + i];
            FUZZ_CHECK(session == kSession);
            if (_keyed)
            {
                const uint32_t counter = static_cast<uint32_t>(plain[11]) << 24 |
                                         static_cast<uint32_t>(plain[12]) << 16 |
                                         static_cast<uint32_t>(plain[13]) << 8 | plain[14];
                FUZZ_CHECK(counter != 0 && _streamerCounters.insert(counter).second);
            }
            const std::vector<uint8_t> payload(plain.begin() + static_cast<std::ptrdiff_t>(header), plain.end());
            if (plain[2] == SharedKeyUdpStreamer::opKeepaliveProbe)
            {
                FUZZ_CHECK(payload.size() == SharedKeyUdpStreamer::kKeepalivePayloadSize);
                _probe = payload;
                return;
            }
            FUZZ_CHECK(plain[2] == SharedKeyUdpStreamer::opData);
            // The frames of this target: op 9, big-endian, length as sent.
            FUZZ_CHECK(payload.size() >= 10 && payload[0] == 1 && payload[2] == 0 && payload[3] == 9);
            FUZZ_CHECK(static_cast<size_t>(payload[8] << 8 | payload[9]) + 10 == payload.size());
        }

        const bool _keyed;
        UdpKeys _keys;
        int _fd = -1;
        int _stranger = -1;
        sockaddr_in _address{};
        sockaddr_in _streamer{};
        bool _known = false;
        uint32_t _counter = 1u << 20;
        uint32_t _highest = 1u << 20;
        std::set<uint32_t> _streamerCounters;
        std::vector<uint8_t> _probe;
        StreamerInbox _inbox;
    };

    std::vector<uint8_t> bytesFrom(Fuzz::InputReader& input, size_t most)
    {
        const size_t length = input.take(std::min<size_t>(input.u16(), most));
        std::vector<uint8_t> bytes(input.rest(), input.rest() + length);
        for (size_t i = 0; i < length; ++i)
            input.byte();
        return bytes;
    }

    // A frame as the link queues it: op 9, header in host order.
    ReferencePtr<ReferencedBuffer> linkFrame(BufferPool& pool, uint8_t size)
    {
        std::vector<uint8_t> frame(12 + size, 0x33);
        const uint16_t op = 9;
        const uint32_t transaction = 0;
        const uint16_t length = static_cast<uint16_t>(2 + size);
        frame[0] = 1;
        frame[1] = 0;
        std::memcpy(frame.data() + 2, &op, 2);
        std::memcpy(frame.data() + 4, &transaction, 4);
        std::memcpy(frame.data() + 8, &length, 2);
        return pool.allocate(frame.data(), frame.size());
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    Fuzz::InputReader input(data, size);
    const uint8_t form = input.byte();
    const uint16_t cryptoType = form % 5;
    const uint16_t ivFieldBytes = (form & 8) != 0 ? 64 : 0;
    Relay relay(cryptoType != 0, cryptoType, ivFieldBytes);
    Receiver receiver;
    BufferPool frames;
    {
        SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
        streamer.sessionId = kSession;
        streamer.cryptoType = cryptoType;
        streamer.streamingPassword = cryptoType != 0 ? kPassword : "";
        streamer.ivFieldBytes = ivFieldBytes;
        streamer.localPort = 0;
        streamer.destinationAddress = "127.0.0.1";
        streamer.destinationPort = relay.port();
        streamer.keepaliveIntervalSecs = 5;
        streamer.setClock(&fakeClock);
        FUZZ_CHECK(streamer.start());
        // The cycle's probes tell the relay where the streamer is.
        for (int i = 0; i < 100 && !relay.collect(10); ++i)
        {}
        while (input.restSize() > 0)
        {
            switch (input.byte() % 6)
            {
            case 0:
            {
                const uint8_t op = input.byte() % 4;
                const bool rightSession = (input.byte() & 1) != 0;
                const int8_t step = static_cast<int8_t>(input.byte());
                relay.sendSealed(op, rightSession, step, bytesFrom(input, 4096));
                break;
            }
            case 1: relay.sendRaw(bytesFrom(input, 5000), relay.own()); break;
            case 2: relay.sendRaw(bytesFrom(input, 512), relay.stranger()); break;
            case 3: relay.answerProbe(); break;
            case 4:
                s_nowMs += static_cast<int64_t>(input.byte()) * 1000;
                streamer.performHouseKeeping();
                break;
            case 5: streamer.enqueue(linkFrame(frames, input.byte()).get()); break;
            }
            relay.collect(0);
        }
        relay.sendLast();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!receiver.lastIn() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        FUZZ_CHECK(receiver.lastIn());
        streamer.stop();
        relay.collect(0);
    }
    return 0;
}
