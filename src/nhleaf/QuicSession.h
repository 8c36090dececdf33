#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "nhleaf/QuicConnection.h"
#include "nhleaf/RelayConnection.h"

// A relay link's QUIC connection as its reader and writer share it. Every ngtcp2 call holds the
// mutex; waits on the socket happen outside it. Other threads never close the socket: drop sets
// a flag that the reader's next read sees, and its waits are short enough for that.
class QuicSession : public RelayConnection
{
public:
    explicit QuicSession(std::unique_ptr<QuicConnection> connection);
    // Sends one CONNECTION_CLOSE unless the connection is over already.
    ~QuicSession() override;
    QuicSession(const QuicSession&) = delete;
    QuicSession& operator=(const QuicSession&) = delete;

    Result read(void* buffer, int length) override;
    bool hasPending() override;
    void waitForIo(int error, int maxMs) override;
    WriteStatus writeAll(const uint8_t* data, size_t length, const std::atomic<bool>& keepGoing,
                         int& sslError) override;
    void drop() override { _dropped = true; }

    // The longest any wait lasts, so that a drop is seen in time.
    static constexpr int kMaxWaitMs = 100;
    // Written bytes the peer has not acknowledged beyond which a writer waits.
    static constexpr uint64_t kMaxUnacknowledged = 4u << 20;

private:
    // Takes in what arrived and runs due timers; false once the connection is over.
    bool pump();

    std::mutex _lock;
    const std::unique_ptr<QuicConnection> _connection;
    std::atomic<bool> _dropped{false};
};
