/*
 * Counts destructor runs in an int shared by the probes to show that an Attacher owns what it is
 * given. Adding the same pointer twice leaves one entry, removing an entry deletes it at once, and
 * the rest are deleted with the attacher.
 */
#include "shared/memory/Attacher.h"

#include <gtest/gtest.h>

namespace
{

    class Probe : public Attacher::Attachment
    {
    public:
        explicit Probe(int* deletions) : _deletions(deletions) {}
        ~Probe() override { ++*_deletions; }

    private:
        int* _deletions;
    };

    TEST(AttacherTest, OwnsItsAttachmentsOnce)
    {
        int deletions = 0;
        auto* first = new Probe(&deletions);
        auto* second = new Probe(&deletions);
        auto* third = new Probe(&deletions);
        {
            Attacher attacher;
            attacher.addAttachment(first);
            attacher.addAttachment(second);
            attacher.addAttachment(first);
            attacher.addAttachment(third);
            ASSERT_EQ(attacher.getAttachments().size(), 3u);

            attacher.removeAttachment(second);
            EXPECT_EQ(deletions, 1);
            EXPECT_EQ(attacher.getAttachments(), (std::vector<Attacher::Attachment*>{first, third}));

            // Declared after the attacher, so it is destroyed first at the closing brace and
            // brings the count to 2; first and third make it 4.
            Probe absent(&deletions);
            attacher.removeAttachment(&absent);
            EXPECT_EQ(deletions, 1);
            EXPECT_EQ(attacher.getAttachments().size(), 2u);
        }
        EXPECT_EQ(deletions, 4); // the two left with the attacher, and the stack probe
    }

} // namespace
