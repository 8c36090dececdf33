#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/RecordingLogger.h"
#include "tavric/Tavric.h"

// This program links the service's code and libtavric as tavricsemd does. Both must reach the
// same process-wide logger: the one the service's process installs is the one the engine writes
// to, not a copy of the foundation inside the library.
TEST(ProcessLogger, EngineWritesToTheLoggerTheServiceInstalls)
{
    // The first call loads the library, which installs its own logger.
    ASSERT_NE(nullptr, tavricGetLoggerNative());

    RecordingLogger serviceLogger;
    EXPECT_EQ(static_cast<ILogger*>(&serviceLogger), tavricGetLoggerNative());
    EXPECT_EQ(TAVRIC_RESULT_NOT_INITIALIZED, tavricLogMsg(TAVRIC_LOG_LEVEL_INFO, "probe", "never initialized"));
    EXPECT_THAT(serviceLogger.lines(), testing::Contains(testing::HasSubstr("not initialized in tavricLogMsg")));
}
