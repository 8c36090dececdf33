/*
 * Checks what the IDatagramSocketConnection base provides by itself: names, log tag, descriptor,
 * addresses and additional send targets. BareConnection stubs the transport methods so that the
 * base can be instantiated.
 */
#include <gtest/gtest.h>

#include "shared/net/IDatagramSocketConnection.h"

namespace
{

    class BareConnection : public IDatagramSocketConnection
    {
    public:
        using IDatagramSocketConnection::IDatagramSocketConnection;
        bool start() override { return true; }
        bool stop() override { return true; }
        void enqueue(PooledPtr<IPooledPacket>) override {}
        void enqueue(ReferencedBuffer*) override {}
        bool isQueueEmpty() override { return true; }
    };

}

TEST(IDatagramSocketConnection, DefaultsAndDescriptor)
{
    // The null name turns into "?". Addresses start out empty and ports at -1, which gives
    // ":-1/:-1".
    BareConnection connection(nullptr, IDatagramSocketConnection::ptPooledPacket, nullptr, 0);
    EXPECT_EQ(connection.getName(), "?");
    EXPECT_EQ(connection.getLogTag(), "dgs.?");
    EXPECT_EQ(connection.getDescriptor(), ":-1/:-1");
    // BareConnection does not override recv, so -1 is the base's own answer.
    EXPECT_EQ(connection.recv(nullptr, 0), -1);
    EXPECT_EQ(connection.getInternalName(), "");

    connection.setRxAddress("239.1.1.1");
    connection.setRxPort(5000);
    connection.setTxAddress("239.1.1.1");
    connection.setTxPort(5000);
    connection.setExternalName("ext");
    connection.setInternalId(-3);
    EXPECT_EQ(connection.getDescriptor(), "239.1.1.1:5000/239.1.1.1:5000");
    // Only the external name was set; the internal name, empty until then, follows it.
    EXPECT_EQ(connection.getInternalName(), "ext");
    EXPECT_EQ(connection.getInternalId(), -3);
}

TEST(IDatagramSocketConnection, TxAddressMatchingAndAdditionalTargets)
{
    BareConnection connection("g", IDatagramSocketConnection::ptPooledPacket, nullptr, 0);
    // No transmit address is set yet, and an empty or null query must not match that empty state.
    EXPECT_FALSE(connection.isTxAddress(""));
    EXPECT_FALSE(connection.isTxAddress(nullptr));
    connection.setTxAddress("10.0.0.1");
    connection.addAdditionalTx("10.0.0.2", 7000);
    connection.addAdditionalTx("10.0.0.3", 7001);
    EXPECT_TRUE(connection.isTxAddress("10.0.0.1"));
    EXPECT_TRUE(connection.isTxAddress("10.0.0.3"));
    EXPECT_FALSE(connection.isTxAddress("10.0.0.4"));

    // The stale entry shows that the vector is replaced, not appended to. The targets come back in
    // the order they were added, without the main address.
    std::vector<IDatagramSocketConnection::_AddressPortPair_t> targets{{"stale", 1}};
    connection.getAdditionalTxVector(targets);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].address, "10.0.0.2");
    EXPECT_EQ(targets[1].port, 7001);
}
