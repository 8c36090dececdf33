/*
 * Checks the intrusive reference count and the ReferencePtr that manages it. Objects start at zero
 * references and delete themselves when the last one is released, which the tests observe through
 * a deletion counter. The first tests call the counting methods directly, also from several
 * threads; the rest follow the count through copies, moves, adoption and release of the pointer.
 */
#include "shared/base/ReferenceCountedObject.h"
#include "shared/base/ReferencePtr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{

    // Reports its own destruction to a counter that lives outside it, so the counter can still be
    // read once the object is gone.
    class Counted : public ReferenceCountedObject
    {
    public:
        explicit Counted(std::atomic<int>* deletions) : _deletions(deletions) {}
        ~Counted() override { _deletions->fetch_add(1); }

    private:
        std::atomic<int>* _deletions;
    };

    TEST(ReferenceCountedObjectTest, StartsAtZeroAndLastReleaseDeletes)
    {
        std::atomic<int> deletions{0};
        // A new object has no references, so nothing deletes it until one has been added and
        // released again.
        auto* object = new Counted(&deletions);
        EXPECT_EQ(object->getRefCount(), 0);
        object->__add_a_reference();
        object->__add_a_reference();
        EXPECT_EQ(object->getRefCount(), 2);
        object->__release_a_reference();
        EXPECT_EQ(deletions.load(), 0);
        object->__release_a_reference();
        EXPECT_EQ(deletions.load(), 1);
    }

    TEST(ReferenceCountedObjectTest, ConcurrentReleasesDeleteExactlyOnce)
    {
        constexpr int kThreads = 8;
        constexpr int kPerThread = 1000;
        std::atomic<int> deletions{0};
        auto* object = new Counted(&deletions);
        // This is the test's own reference; it keeps the object alive until the threads are joined
        // and the count can be read.
        object->__add_a_reference();
        // Prepares 8 x 1000 = 8000 references for the threads to use up.
        for (int i = 0; i < kThreads * kPerThread; ++i)
        {
            object->__add_a_reference();
        }

        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
        {
            threads.emplace_back([object] {
                for (int i = 0; i < kPerThread; ++i)
                {
                    // Each pass adds one reference and releases two, a net loss of one. The 8000
                    // passes use up the 8000 prepared references and leave the count at 1.
                    object->__add_a_reference();
                    object->__release_a_reference();
                    object->__release_a_reference();
                }
            });
        }
        for (auto& thread : threads)
        {
            thread.join();
        }
        EXPECT_EQ(deletions.load(), 0);
        EXPECT_EQ(object->getRefCount(), 1);
        object->__release_a_reference();
        EXPECT_EQ(deletions.load(), 1);
    }

} // namespace

namespace
{
    TEST(ReferencePtrTest, HoldsOneReferenceForItsLifeAndAcrossCopiesAndMoves)
    {
        std::atomic<int> deletions{0};
        auto* object = new Counted(&deletions);
        {
            ReferencePtr<Counted> first(object);
            EXPECT_EQ(object->getRefCount(), 1);
            ReferencePtr<Counted> copy = first;
            EXPECT_EQ(object->getRefCount(), 2);
            // Moving into a pointer to the base class hands the reference over: the count stays 2
            // and the source becomes empty.
            ReferencePtr<ReferenceCountedObject> moved = std::move(copy);
            EXPECT_EQ(object->getRefCount(), 2);
            EXPECT_FALSE(copy);
            moved = nullptr;
            EXPECT_EQ(object->getRefCount(), 1);
            // With a count of 1, releasing the old reference before adding the new one would
            // delete the object here.
            first = first; // self-assignment keeps the reference
            EXPECT_EQ(object->getRefCount(), 1);
        }
        EXPECT_EQ(deletions.load(), 1);
    }

    TEST(ReferencePtrTest, AdoptAndReleaseHandOverAReferenceWithoutCounting)
    {
        std::atomic<int> deletions{0};
        auto* object = new Counted(&deletions);
        // This is the reference that adopt takes over; adopt adds none itself, so the count stays
        // 1.
        object->__add_a_reference();
        {
            auto adopted = ReferencePtr<Counted>::adopt(object);
            EXPECT_EQ(object->getRefCount(), 1);
            // release empties the pointer without dropping the reference, so the end of the scope
            // deletes nothing and the caller must release it.
            Counted* raw = adopted.release();
            EXPECT_EQ(raw, object);
            EXPECT_EQ(object->getRefCount(), 1);
        }
        EXPECT_EQ(deletions.load(), 0);
        object->__release_a_reference();
        EXPECT_EQ(deletions.load(), 1);
    }

    // Has no counting methods of its own, so ReferencePtr can count it only through the calls it
    // is given.
    struct Registrant
    {
        int references = 0;
    };
    // Passed as ReferencePtr's second template argument, in place of the object's own counting
    // methods.
    struct RegistrantCalls
    {
        static void add(Registrant* registrant) { ++registrant->references; }
        static void release(Registrant* registrant) { --registrant->references; }
    };

    TEST(ReferencePtrTest, MadeObjectsAndOtherReferenceCalls)
    {
        std::atomic<int> deletions{0};
        {
            ReferencePtr<Counted> made = makeReferenced<Counted>(&deletions);
            EXPECT_EQ(made->getRefCount(), 1);
        }
        EXPECT_EQ(deletions.load(), 1);

        Registrant registrant;
        {
            // The registrant lives on the stack; these calls only change its number, so reaching
            // zero deletes nothing.
            ReferencePtr<Registrant, RegistrantCalls> held(&registrant);
            ReferencePtr<Registrant, RegistrantCalls> again = held;
            EXPECT_EQ(registrant.references, 2);
        }
        EXPECT_EQ(registrant.references, 0);
    }
} // namespace
