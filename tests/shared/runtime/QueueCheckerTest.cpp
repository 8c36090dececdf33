/*
 * Checks that a QueueChecker ties itself to one queue and rejects use from elsewhere, both through
 * calledOnValidQueue() and through the debug macro that ends the process. The fixture holds one
 * checker and two named queues, and validOn() asks the checker from inside a queue, so each answer
 * depends on what earlier calls have bound. With NDEBUG defined, a single skipped test takes the
 * place of the rest.
 */
#include "shared/runtime/QueueChecker.h"

#include <gtest/gtest.h>

#include "shared/ExecutorTestSupport.h"

namespace
{
#ifdef NDEBUG
    TEST(QueueChecker, CompiledOut) { GTEST_SKIP() << "the check is compiled out"; }
#else
    class QueueCheckerTest : public ::testing::Test
    {
    protected:
        // The death tests run queues in the child: a forked child would have lost their threads.
        void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

        bool validOn(TestQueue& queue)
        {
            return queue.run([this] { return checker.calledOnValidQueue(); });
        }

        QueueChecker checker;
        TestQueue owner{"ownerQ"};
        TestQueue other{"otherQ"};
    };

    TEST_F(QueueCheckerTest, BindsToTheFirstQueueThatUsesIt)
    {
        EXPECT_TRUE(validOn(owner));
        EXPECT_TRUE(validOn(owner));
        EXPECT_FALSE(validOn(other));
        // The failed check from the other queue has not moved the binding.
        EXPECT_TRUE(validOn(owner));
    }

    TEST_F(QueueCheckerTest, ACheckFromAnotherQueueEndsTheProcessNamingBothQueues)
    {
        owner.run([this] { TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(checker); });
        // In the threadsafe style the child runs this test again from its start, so the binding to
        // ownerQ exists there too.
        EXPECT_DEATH(other.run([this] { TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(checker); }),
                     "QueueCheckerTest.cpp:[0-9]+: must run on the queue 'ownerQ' but runs on 'otherQ'");
    }

    TEST_F(QueueCheckerTest, DetachLetsTheNextQueueBindIt)
    {
        EXPECT_TRUE(validOn(owner));
        owner.run([this] { checker.detach(); });
        EXPECT_TRUE(validOn(other));
        EXPECT_FALSE(validOn(owner));
        EXPECT_DEATH(owner.run([this] { TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(checker); }),
                     "must run on the queue 'otherQ' but runs on 'ownerQ'");
    }

    TEST_F(QueueCheckerTest, AThreadWithoutAQueueNeverPassesAndDoesNotBind)
    {
        EXPECT_FALSE(checker.calledOnValidQueue());
        EXPECT_DEATH(TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(checker),
                     "must run on the queue '\\(unbound\\)' but runs on '\\(none\\)'");
        // otherQ can bind here because the checks above, made from the test's own thread, left the
        // checker unbound.
        EXPECT_TRUE(validOn(other));
        EXPECT_FALSE(checker.calledOnValidQueue());
        EXPECT_DEATH(TAVRIC_DCHECK_CALLED_ON_VALID_QUEUE(checker),
                     "must run on the queue 'otherQ' but runs on '\\(none\\)'");
    }
#endif
}
