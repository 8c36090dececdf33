/*
 * Drives the network device calls of the public interface against a fake engine that forwards both
 * device operations to a real NetworkDeviceRegistry. The fixture's factory plants that engine when
 * the library is initialized and keeps a pointer to it, so the test can compare the interface's
 * return codes with what the registry holds.
 */
#include <gtest/gtest.h>

#include "tavric/InterfaceTestSupport.h"
#include "tavric/engine/NetworkDeviceRegistry.h"

namespace
{

    int quietDevice(int16_t, TavricNetworkDeviceCtlOp_t, const char*, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                    uintptr_t)
    {
        return 0;
    }

    // The fake engine with a real device registry behind the two device operations.
    class DeviceEngine : public FakeEngine
    {
    public:
        using FakeEngine::FakeEngine;
        int networkDeviceRegister(const char* json, TavricNetworkDeviceCtl_t ctl) override
        {
            return registry.registerDevice(json, ctl);
        }
        int networkDeviceUnregister(int16_t id) override
        {
            unregistered.push_back(id);
            return registry.unregisterDevice(id);
        }

        NetworkDeviceRegistry registry;
        std::vector<int16_t> unregistered;
    };

    class TavricNetworkDevice : public InterfaceFixture
    {
    protected:
        void SetUp() override
        {
            InterfaceFixture::SetUp();
            setEngineFactoryForTesting([this, shared = engine](IEngineHost& host) {
                auto made = std::make_unique<DeviceEngine>(shared, host);
                // The factory's caller takes ownership, so this pointer is valid only while that
                // engine lives, and is null until initialization has run.
                devices = made.get();
                return made;
            });
        }

        DeviceEngine* devices = nullptr;
    };

}

TEST_F(TavricNetworkDevice, RegistrationRunsOnTheCallersThreadOnceInitialized)
{
    EXPECT_EQ(tavricNetworkDeviceRegister(R"({"name":"radio"})", quietDevice), -2);
    EXPECT_EQ(tavricNetworkDeviceUnregister(1), -2);

    ASSERT_EQ(initialize(), 0);
    ASSERT_NE(devices, nullptr);
    // The refused call above used up no id, since numbering starts at 1 here.
    EXPECT_EQ(tavricNetworkDeviceRegister(R"({"name":"radio"})", quietDevice), 1);
    EXPECT_EQ(tavricNetworkDeviceRegister(R"({"name":"spare"})", quietDevice), 2);
    // Malformed and null JSON give the same -2 as a call before initialization.
    EXPECT_EQ(tavricNetworkDeviceRegister("not json", quietDevice), -2);
    EXPECT_EQ(tavricNetworkDeviceRegister(nullptr, quietDevice), -2);
    // No queue hop: the registry holds the device when the call returns.
    EXPECT_TRUE(devices->registry.isRegisteredTransportId("RADIO"));

    EXPECT_EQ(tavricNetworkDeviceUnregister(1), 0);
    EXPECT_EQ(tavricNetworkDeviceUnregister(42), 0);
    // Id 42 was never handed out, yet it reaches the engine and reports 0.
    EXPECT_EQ(devices->unregistered, (std::vector<int16_t>{1, 42}));
    EXPECT_FALSE(devices->registry.isRegisteredTransportId("radio"));
}
