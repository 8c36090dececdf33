/*
 * Checks how a capture file's path is formed from a group id, which is rewritten into one
 * directory name, and a prefix, which is taken unchanged or refused.
 */
#include <gtest/gtest.h>

#include "tavric/group/GroupCapturePaths.h"

// A leading dot and the slashes of an id become underscores, so ../../etc turns into _._.._etc. A
// prefix with a slash or backslash gives an empty path.
TEST(GroupCapturePathsTest, IdsAndPrefixesStayInsideTheCaptureDirectory)
{
    struct Row
    {
        const char* id;
        const char* prefix;
        const char* path;
    };
    const Row rows[] = {
        {"g1", "", "/d/capture/g1/rx.pcap"},
        {"g1", "run1-", "/d/capture/g1/run1-rx.pcap"},
        {"..", "", "/d/capture/_./rx.pcap"},
        {"../../etc", "", "/d/capture/_._.._etc/rx.pcap"},
        {".hidden", "", "/d/capture/_hidden/rx.pcap"},
        {"", "", "/d/capture/_/rx.pcap"},
        {"g1", "../x", ""},
        {"g1", "a/b", ""},
        {"g1", "a\\b", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(GroupCapturePaths::filePath("/d", row.id, row.prefix, "rx.pcap"), row.path) << row.id << row.prefix;
}
