#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "shared/base/LogRateLimiter.h"
#include "shared/net/IDatagramSocketConnection.h"
#include "shared/runtime/TavricSemaphore.h"
#include "tavric/Tavric.h"

// A datagram transport over an application network device: sends go through the device's
// control function on the caller's thread, and the reader thread "appTransRdr" polls the device
// for received datagrams.
class AppTransport : public IDatagramSocketConnection
{
public:
    static constexpr size_t kReceiveAreaSize = kMaxDatagramSize;
    static constexpr int kReceiveWaitMs = 500;
    // The device's start, stop and sends run on the caller's thread, "engineMainQ" for a group,
    // which the watchdog guards: a call longer than this is warned of (one line a second), so that
    // a slow device is named before the watchdog ends the process.
    static constexpr int64_t kSlowDeviceCallMs = 100;

    AppTransport(const char* name, PacketType_t packetType, IPacketReceiver* receiver, unsigned long context,
                 int16_t deviceId, TavricNetworkDeviceCtl_t ctl);
    ~AppTransport() override;

    // A device that refuses to start is reported to the receiver as a failed connection.
    bool start() override;
    bool stop() override;
    // Sends at once and releases the packet, whatever the device answered.
    void enqueue(PooledPtr<IPooledPacket> packet) override;
    // Groups hand this transport pooled packets only: a buffer is not sent.
    void enqueue(ReferencedBuffer* buffer) override;
    bool isQueueEmpty() override;
    int recv(IPooledPacket* packet, int timeoutMs) override;

    int16_t getDeviceId() const { return _deviceId; }

private:
    class DeviceCallClock;

    void readerThread();
    // Bytes the device put into area, at most its size; 0 or less for none.
    int receiveInto(unsigned char* area, int timeoutMs);

    const int16_t _deviceId;
    const TavricNetworkDeviceCtl_t _ctl;
    std::unique_ptr<unsigned char[]> _receiveArea;
    SharedLogRateLimiter _slowCallLines;
    std::atomic<bool> _running{false};
    std::thread _reader;
    TavricSemaphore _readerStarted;
    TavricSemaphore _readerEnded;
};
