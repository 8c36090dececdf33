#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <pthread.h>

#include <cstdlib>

#include "shared/crypto/Crypto.h"
#include "shared/runtime/TaskExecutor.h"

namespace
{
    // In a process of its own: a key below OpenSSL's destructor key is deleted before the first
    // use of the error queue, so the queue's key takes its lower number, and the C library empties
    // the queue's slot before OpenSSL's destructor looks for it. A queue thread that used the error
    // queue must still leave nothing behind, which the leak check at exit sees.
    void queueThreadUsesTheErrorQueueAndEnds()
    {
        pthread_key_t earlier;
        if (pthread_key_create(&earlier, nullptr) != 0)
            std::exit(3);
        Crypto::initialize(nullptr, nullptr);
        pthread_key_delete(earlier);
        TaskExecutor queue;
        queue.setName("cryptoEndQ");
        queue.start();
        queue.submitAndWait("errorQueue", [] {
            ERR_raise(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
            ERR_clear_error();
        });
        queue.stop();
        std::exit(0);
    }
}

TEST(CryptoThreadEndDeathTest, AQueueThreadFreesItsErrorQueueWhenItEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(queueThreadUsesTheErrorQueueAndEnds(), testing::ExitedWithCode(0), "");
}
