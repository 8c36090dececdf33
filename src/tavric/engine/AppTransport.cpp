#include "tavric/engine/AppTransport.h"

#include <vector>

#include "shared/base/Logger.h"
#include "shared/base/Platform.h"
#include "shared/base/UtilsBasics.h"
#include "shared/crypto/CryptoThreadEnd.h"
#include "shared/memory/IPooledPacket.h"
#include "shared/memory/ReferencedBuffer.h"
#include "tavric/engine/TavricPlatformHooks.h"

namespace
{
    constexpr const char* TAG = "AppTrans";
    constexpr const char* READER_TAG = "Engine";
    // Every device operation carries these parameters.
    constexpr const char* kDeviceParameters = "{}";

    void info(const char* format, const void* self) { TAVRIC_LOGI(TAG, format, self); }

    void readerDebug(const char* format, const void* self) { TAVRIC_LOGD(READER_TAG, format, self); }
}

// Times one device call made on the caller's thread.
class AppTransport::DeviceCallClock
{
public:
    DeviceCallClock(AppTransport& transport, const char* operation)
        : _transport(transport), _operation(operation), _begunMs(Utils::getTickMs())
    {}
    ~DeviceCallClock()
    {
        const int64_t nowMs = Utils::getTickMs();
        const int64_t tookMs = nowMs - _begunMs;
        std::string suffix;
        if (tookMs > kSlowDeviceCallMs && _transport._slowCallLines.admit(static_cast<uint64_t>(nowMs), &suffix))
            TAVRIC_LOGW(TAG, "{%p} network device %d held the caller's thread %lld ms in %s%s",
                        static_cast<void*>(&_transport), _transport._deviceId, static_cast<long long>(tookMs),
                        _operation, suffix.c_str());
    }
    DeviceCallClock(const DeviceCallClock&) = delete;
    DeviceCallClock& operator=(const DeviceCallClock&) = delete;

private:
    AppTransport& _transport;
    const char* _operation;
    const int64_t _begunMs;
};

AppTransport::AppTransport(const char* name, PacketType_t packetType, IPacketReceiver* receiver, unsigned long context,
                           int16_t deviceId, TavricNetworkDeviceCtl_t ctl)
    : IDatagramSocketConnection(name, packetType, receiver, context),
      _deviceId(deviceId),
      _ctl(ctl),
      _receiveArea(std::make_unique_for_overwrite<unsigned char[]>(kReceiveAreaSize))
{
    info("ctor() %p", this);
}

AppTransport::~AppTransport()
{
    // The reader must not outlive the object it calls back through.
    stop();
    info("~dtor() %p", this);
}

bool AppTransport::start()
{
    if (_running)
        return true;
    info("start() %p", this);
    int started = 0;
    {
        DeviceCallClock clock(*this, "ndStart");
        started = PlatformAppNetworkDeviceStart(_deviceId, kDeviceParameters, _ctl);
    }
    if (started != 0)
    {
        // The owner would otherwise wait for a connection that never comes.
        _receiver->onPacketReceiverConnectFailed(_context);
        return false;
    }
    _running = true;
    _readerStarted.reset();
    _readerEnded.reset();
    _reader = std::thread(&AppTransport::readerThread, this);
    _readerStarted.wait();
    return true;
}

bool AppTransport::stop()
{
    info("stop() %p", this);
    if (!_running)
        return true;
    _running = false;
    {
        // The reader's receive in progress must return within its wait for the stop to end.
        DeviceCallClock clock(*this, "ndStop and the reader's last ndRecvDatagram");
        PlatformAppNetworkDeviceStop(_deviceId, kDeviceParameters, _ctl);
        _readerEnded.wait();
    }
    if (_reader.joinable())
        _reader.join();
    return true;
}

int AppTransport::receiveInto(unsigned char* area, int timeoutMs)
{
    const int64_t received = PlatformAppNetworkDeviceRecvTavricDatagram(_deviceId, area, kReceiveAreaSize, timeoutMs,
                                                                        kDeviceParameters, _ctl);
    // A device that claims more than the area holds is taken at the area's size.
    if (received > static_cast<int64_t>(kReceiveAreaSize))
        return static_cast<int>(kReceiveAreaSize);
    return static_cast<int>(received);
}

void AppTransport::readerThread()
{
    const CryptoThreadEnd cryptoThreadEnd;
    PlatformSetThreadName("appTransRdr");
    readerDebug("{%p} starting reader", this);
    _readerStarted.notify();
    _receiver->onPacketReceiverConnected(_context);
    while (_running)
    {
        const int received = receiveInto(_receiveArea.get(), kReceiveWaitMs);
        if (received <= 0 || !_allowRx)
            continue;
        ReferencePtr<ReferencedBuffer> buffer = _receiver->onPacketReceiverAllocateReferencedBuffer(
            _context, _receiveArea.get(), static_cast<unsigned long>(received));
        if (buffer != nullptr)
            _receiver->onPacketReceived(_context, std::move(buffer));
    }
    _receiver->onPacketReceiverDisconnected(_context);
    _readerEnded.notify();
    readerDebug("{%p} done", this);
}

void AppTransport::enqueue(PooledPtr<IPooledPacket> packet)
{
    if (packet == nullptr || !_allowTx)
        return;
    DeviceCallClock clock(*this, "ndSendDatagram");
    PlatformAppNetworkDeviceSendTavricDatagram(_deviceId, packet->getBuffer(), packet->getSize(), 0, kDeviceParameters,
                                               _ctl);
}

void AppTransport::enqueue(ReferencedBuffer*)
{
    // A transport takes a reference of its own when it queues a buffer, and this one queues
    // nothing: the caller's reference stays the caller's to release.
    info("enqueue(referenced buffer) %p", this);
}

bool AppTransport::isQueueEmpty()
{
    info("isQueueEmpty %p", this);
    return true;
}

int AppTransport::recv(IPooledPacket* packet, int timeoutMs)
{
    // An area of its own: the reader thread may be using the transport's.
    std::vector<unsigned char> area(kReceiveAreaSize);
    const int received = receiveInto(area.data(), timeoutMs);
    if (received > 0 && packet != nullptr)
        packet->assignBuffer(area.data(), static_cast<size_t>(received));
    return received;
}
