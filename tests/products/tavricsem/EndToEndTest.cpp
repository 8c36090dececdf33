// tavricsemd and two demo nodes as separate processes in a private network namespace: the
// nodes acquire, refresh, release, pre-empt and lapse over presence and audio groups, in the
// clear and encrypted, and every descriptor must reach the right groups with the right owners.

#include "EndToEndScene.h"
#include "shared/PrivateNetwork.h"

namespace
{
    using namespace EndToEnd;

    std::string runEndToEnd()
    {
        Scene scene;
        if (scene.start())
        {
            for (const TestGroup& group : kGroups)
                runLifecycleOn(scene, group);

            // One semaphore over two groups: each descriptor goes to every group holding a token.
            const TestGroup& presence = kGroups[0];
            const TestGroup& audio = kGroups[3];
            scene.step("a", "acquire SHARED a9 priority=1 refresh=2000 group=" + presence.id, "a", presence.id,
                       "SHARED", {"A9"}, 0);
            scene.step("b", "acquire SHARED b9 priority=5 refresh=2000 group=" + audio.id, "a", presence.id, "SHARED",
                       {"B9"}, 1);
            scene.step("", "", "a", audio.id, "SHARED", {"B9"}, 1);
            scene.step("b", "release SHARED b9", "b", audio.id, "SHARED", {"A9"}, 0);
            scene.step("", "", "b", presence.id, "SHARED", {"A9"}, 0);

            std::map<std::string, std::string> groupOf;
            for (const TestGroup& group : kGroups)
                groupOf[group.semaphore] = group.id;
            for (const char* name : {"a", "b"})
            {
                for (const Descriptor& d : scene.descriptorsSeenBy(name))
                {
                    if (groupOf.count(d.semaphore) && groupOf[d.semaphore] != d.group)
                        scene.fail(std::string("node ") + name + " saw " + d.semaphore + " on the wrong group " +
                                   d.group);
                }
            }
            scene.finish();
        }
        return scene.failures;
    }
}

TEST(TavricSemServerEndToEnd, NodesAcquireRefreshReleasePreemptAndLapseOverPresenceAndAudioGroups)
{
    EXPECT_EQ(runInPrivateNetwork("", runEndToEnd), "");
}
