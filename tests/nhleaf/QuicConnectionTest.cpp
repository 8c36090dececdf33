#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "QuicPair.h"
#include "RelayCertificates.h"

namespace RelayTest
{
    namespace
    {

        // A relay that outpaces a slow reader: the reader never empties the buffer, yet what it
        // has read is let go, so the buffer stays within what the flow-control windows allow.
        TEST(QuicConnectionTest, ReadBytesAreReleasedWhileTheReaderLagsBehind)
        {
            const Certificates& certificates = Certificates::shared();
            QuicPair pair(certificates.relay.certificatePem, certificates.relay.keyPem);
            ASSERT_TRUE(pair.connected());
            QuicConnection& client = *pair.client();
            QuicConnection& server = *pair.server();
            // The link opens the stream; the relay answers on it.
            const uint8_t hello[] = {1, 2, 3};
            ASSERT_TRUE(client.write(hello, sizeof(hello)));
            client.flush();

            constexpr size_t kTotal = 16u << 20;
            constexpr size_t kChunk = 64u << 10;
            constexpr uint64_t kConnectionWindow = 4u << 20;
            const std::vector<uint8_t> chunk(kChunk, 0x42);
            std::vector<uint8_t> buffer(kConnectionWindow);
            size_t sent = 0;
            size_t received = 0;
            size_t peak = 0;
            bool streamOpen = false;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (received + 1 < kTotal && std::chrono::steady_clock::now() < deadline)
            {
                pair.pumpServer();
                if (!streamOpen)
                {
                    uint8_t echo[sizeof(hello)];
                    streamOpen = server.read(echo, sizeof(echo)) > 0;
                }
                while (streamOpen && sent < kTotal && server.unacknowledged() < kConnectionWindow)
                {
                    ASSERT_TRUE(server.write(chunk.data(), chunk.size()));
                    sent += chunk.size();
                }
                server.flush();
                pair.pumpClient();
                // Always one byte behind: the buffer is never empty.
                const size_t readable = client.readable();
                if (readable > 1)
                    received += client.read(buffer.data(), readable - 1);
                peak = std::max(peak, client.inboundFootprint());
                pair.waitForEither(1);
            }
            EXPECT_EQ(received + 1, kTotal);
            EXPECT_LE(peak, kConnectionWindow);
        }

    }
}
