/*
 * Pins the binary contract of the public header: mostly at compile time, where a moved slot in the
 * callback table stops the build, and in one small test for result code values.
 */
#include "tavric/Tavric.h"

#include <gtest/gtest.h>

#include <cstddef>

// Applications compiled against any release index the table by position: the layout is fixed.
static_assert(sizeof(TavricEvents_t) == 70 * sizeof(void (*)(void)), "70 slots, nothing else");
// The size alone would not notice two slots trading places, so positions are checked too. With
// 8-byte pointers, onGroupCreated in slot 7 must lie at byte 56.
static_assert(offsetof(TavricEvents_t, onEngineStarted) == 0 * sizeof(void*));
static_assert(offsetof(TavricEvents_t, onNhLeafPausingConnectionAttempt) == 2 * sizeof(void*));
static_assert(offsetof(TavricEvents_t, onNhLeafRoundtripReport) == 6 * sizeof(void*));
static_assert(offsetof(TavricEvents_t, onGroupCreated) == 7 * sizeof(void*));
static_assert(offsetof(TavricEvents_t, onGroupMembershipCountChanged) == 16 * sizeof(void*));
static_assert(offsetof(TavricEvents_t, onGroupAssetUndiscovered) == 34 * sizeof(void*));
// Reserved slots still take up room; dropping this one would pull onGroupBlobSent from 38 to 37.
static_assert(offsetof(TavricEvents_t, reserved35) == 35 * sizeof(void*));
static_assert(offsetof(TavricEvents_t, onGroupBlobSent) == 38 * sizeof(void*));
static_assert(offsetof(TavricEvents_t, onGroupBlobReceived) == 40 * sizeof(void*));
static_assert(offsetof(TavricEvents_t, onGroupRawReceived) == 46 * sizeof(void*));
static_assert(offsetof(TavricEvents_t, onBridgeCreated) == 55 * sizeof(void*));
static_assert(offsetof(TavricEvents_t, onGroupRxVolumeChanged) == 60 * sizeof(void*));
static_assert(offsetof(TavricEvents_t, onEngineAudioDevicesRefreshed) == 62 * sizeof(void*));
static_assert(offsetof(TavricEvents_t, onGroupReconfigurationFailed) == 64 * sizeof(void*));
static_assert(offsetof(TavricEvents_t, reserved65) == 65 * sizeof(void*));
static_assert(offsetof(TavricEvents_t, onEngineGroupByGroupPcmPowerLevels) == 68 * sizeof(void*));
static_assert(offsetof(TavricEvents_t, onEngineAudioDeviceEvent) == 69 * sizeof(void*));

// Callers have these numbers compiled in, just like the slot positions.
TEST(TavricEventsLayout, ResultCodesKeepTheirValues)
{
    EXPECT_EQ(TAVRIC_RESULT_NOT_INITIALIZED, -2);
    EXPECT_EQ(TAVRIC_RESULT_ALREADY_STARTED, -6);
    EXPECT_EQ(TAVRIC_RESULT_CRYPTO_MODULE_INITIALIZATION_FAILED, -8);
}
