/*
 * Checks the level, enable and tag state that ILogger keeps for its implementations, through a
 * logger that writes nothing.
 */
#include "shared/base/Logger.h"

#include <gtest/gtest.h>

namespace
{
    // Gives the printf-style calls empty bodies, so that what the tests see comes from ILogger
    // itself.
    class NullLogger : public ILogger
    {
    public:
        void d(const char*, const char*, ...) override {}
        void i(const char*, const char*, ...) override {}
        void w(const char*, const char*, ...) override {}
        void e(const char*, const char*, ...) override {}
        void f(const char*, const char*, ...) override {}
    };

    TEST(ILoggerLevels, ProceedFollowsMaxLevelAndEnabled)
    {
        NullLogger logger;
        EXPECT_EQ(logger.getMaxLevel(), ILogger::debug);
        EXPECT_TRUE(logger.isEnabled());
        EXPECT_FALSE(logger.isSyslogEnabled());
        EXPECT_EQ(logger.getFd(), -1);

        // Debug ranks below info, so raising the threshold to info shuts out debug and still lets
        // fatal through.
        logger.setMaxLevel(ILogger::info);
        EXPECT_FALSE(logger.proceedAtLevel(ILogger::debug));
        EXPECT_TRUE(logger.proceedAtLevel(ILogger::info));
        EXPECT_TRUE(logger.proceedAtLevel(ILogger::fatal));

        // Disabling overrides the level even for fatal; enabling restores output without setting
        // the level again.
        logger.disable();
        EXPECT_FALSE(logger.proceedAtLevel(ILogger::fatal));
        logger.enable();
        EXPECT_TRUE(logger.proceedAtLevel(ILogger::fatal));
    }

    TEST(ILoggerLevels, TagExtensionAndInactiveFilter)
    {
        NullLogger logger;
        EXPECT_EQ(logger.getTagExtension(), "");
        logger.setTagExtension("-ext");
        EXPECT_EQ(logger.getTagExtension(), "-ext");
        // Null clears the extension and reads back as an empty string.
        logger.setTagExtension(nullptr);
        EXPECT_EQ(logger.getTagExtension(), "");
        EXPECT_FALSE(logger.isLogFiltered("Engine", "anything %s"));
    }
}
