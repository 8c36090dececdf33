#include <gtest/gtest.h>

#include "shared/RecordingLogger.h"
#include "shared/discovery/DiscoveryManager.h"

using ConfigurationObjects::DiscoveryConfiguration;

TEST(DiscoveryManagerTest, EverythingDisabledStartsWithTheFiveDisabledLines)
{
    RecordingLogger logger;
    DiscoveryConfiguration configuration;
    DiscoveryManager manager;
    ASSERT_TRUE(manager.configure(&configuration));
    EXPECT_TRUE(manager.start());
    EXPECT_TRUE(manager.start());
    EXPECT_EQ((std::vector<std::string>{"I/DiscoveryManager: zelmar discovery has been disabled",
                                        "I/DiscoveryManager: ssdp discovery has been disabled",
                                        "I/DiscoveryManager: sap discovery has been disabled",
                                        "I/DiscoveryManager: cistech gv1 discovery has been disabled",
                                        "I/DiscoveryManager: dirorezurur discovery has been disabled"}),
              logger.lines());
    EXPECT_TRUE(manager.stop());
    EXPECT_FALSE(manager.isStarted());
}

TEST(DiscoveryManagerTest, ConfigureNamesTheFirstMissingRequirement)
{
    struct Case
    {
        void (*enable)(DiscoveryConfiguration&);
        const char* error;
    };
    const Case cases[] = {
        {[](DiscoveryConfiguration& c) { c.zelmar.enabled = true; }, "no X.509 certificate provided for zelmar"},
        {[](DiscoveryConfiguration& c) {
             c.zelmar.enabled = true;
             c.zelmar.security.certificate = "pem";
         },
         "no X.509 private key provided for zelmar"},
        {[](DiscoveryConfiguration& c) { c.ssdp.enabled = true; }, "no interfaceName provided for ssdp"},
        {[](DiscoveryConfiguration& c) { c.sap.enabled = true; }, "no interfaceName provided for sap"},
        {[](DiscoveryConfiguration& c) { c.cistech.enabled = true; }, "no interfaceName provided for cistech"},
        {[](DiscoveryConfiguration& c) { c.dirorezurur.enabled = true; },
         "no X.509 certificate provided for dirorezurur"},
    };
    for (const Case& c : cases)
    {
        RecordingLogger logger;
        DiscoveryConfiguration configuration;
        c.enable(configuration);
        DiscoveryManager manager;
        EXPECT_FALSE(manager.configure(&configuration)) << c.error;
        EXPECT_EQ(std::vector<std::string>{std::string("E/DiscoveryManager: ") + c.error}, logger.lines());
    }
    DiscoveryManager manager;
    EXPECT_FALSE(manager.configure(nullptr));
}

TEST(DiscoveryManagerTest, AnEnabledReceiverCannotStartYet)
{
    RecordingLogger logger;
    DiscoveryConfiguration configuration;
    configuration.sap.enabled = true;
    configuration.sap.interfaceName = "lo";
    DiscoveryManager manager;
    ASSERT_TRUE(manager.configure(&configuration));
    EXPECT_FALSE(manager.start());
    EXPECT_FALSE(manager.isStarted());
    EXPECT_EQ(1u, logger.linesStartingWith("E/DiscoveryManager: failed to start udp socket connection for sap").size());
}

TEST(DiscoveryManagerTest, RandomizedIntervalStaysInItsHalfOpenRange)
{
    for (int i = 0; i < 200; ++i)
    {
        const uint64_t value = DiscoveryManager::randomizedAdvertisingInterval(3000);
        EXPECT_GE(value, 1500u);
        EXPECT_LT(value, 3000u);
    }
    EXPECT_EQ(1u, DiscoveryManager::randomizedAdvertisingInterval(1));
}
