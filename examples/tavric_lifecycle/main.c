/*
 * The smallest application of libtavric: it registers callbacks, initializes the engine,
 * starts it, stops it and shuts it down, printing every callback it receives.
 *
 *   tavric_lifecycle_example <certificate.pem> <key.pem> [nic]
 *
 * The engine needs an identity: a certificate and its private key in PEM files, for example
 *
 *   openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
 *     -subj /CN=example -keyout key.pem -out certificate.pem
 *
 * It uses the named network interface (default "lo"), so nothing leaves the machine.
 */

#include "tavric/Tavric.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static int g_stopped = 0;

/* Callbacks run one at a time on the library's notification thread. */
static void onEngineStarted(const char* detailJson) { printf("callback: onEngineStarted detail='%s'\n", detailJson); }

static void onEngineStopped(const char* detailJson)
{
    printf("callback: onEngineStopped detail='%s'\n", detailJson);
    pthread_mutex_lock(&g_lock);
    g_stopped = 1;
    pthread_cond_signal(&g_changed);
    pthread_mutex_unlock(&g_lock);
}

static void onGroupCreated(const char* groupId, const char* detailJson)
{
    printf("callback: onGroupCreated '%s' detail='%s'\n", groupId, detailJson);
}

static void onGroupCreateFailed(const char* groupId, const char* detailJson)
{
    printf("callback: onGroupCreateFailed '%s' detail='%s'\n", groupId, detailJson);
}

/* The policy is JSON: names that would need escaping are refused rather than escaped. */
static int plainText(const char* text) { return strpbrk(text, "\"\\") == NULL && strlen(text) < 1024; }

int main(int argc, char** argv)
{
    const char* nic = argc > 3 ? argv[3] : "lo";
    char policy[4096];
    TavricEvents_t events;
    struct timespec deadline;
    int rc;

    if (argc < 3 || !plainText(argv[1]) || !plainText(argv[2]) || !plainText(nic))
    {
        fprintf(stderr, "usage: %s <certificate.pem> <key.pem> [nic]\n", argv[0]);
        return 2;
    }
    snprintf(policy, sizeof(policy),
             "{\"networking\":{\"defaultNic\":\"%s\"},"
             "\"security\":{\"certificate\":{\"certificate\":\"@file://%s\",\"key\":\"@file://%s\"}},"
             "\"audio\":{\"enabled\":false},\"timelines\":{\"enabled\":false},\"database\":{\"type\":1}}",
             nic, argv[1], argv[2]);

    memset(&events, 0, sizeof(events));
    events.onEngineStarted = onEngineStarted;
    events.onEngineStopped = onEngineStopped;
    events.onGroupCreated = onGroupCreated;
    events.onGroupCreateFailed = onGroupCreateFailed;
    tavricRegisterEventCallbacks(&events);
    tavricSetLogLevel(TAVRIC_LOG_LEVEL_WARNING);

    rc = tavricInitialize(policy, "{}", NULL);
    printf("tavricInitialize: %d\n", rc);
    if (rc != TAVRIC_RESULT_OK)
    {
        tavricShutdown();
        return 1;
    }

    rc = tavricStart();
    printf("tavricStart: %d\n", rc);

    rc = tavricStop();
    printf("tavricStop: %d\n", rc);
    if (rc == TAVRIC_RESULT_OK)
    {
        /* The stop is asynchronous: wait for its callback, though not for ever. */
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 10;
        pthread_mutex_lock(&g_lock);
        while (!g_stopped && pthread_cond_timedwait(&g_changed, &g_lock, &deadline) != ETIMEDOUT)
        {}
        pthread_mutex_unlock(&g_lock);
    }

    rc = tavricShutdown();
    printf("tavricShutdown: %d\n", rc);
    return g_stopped ? 0 : 1;
}
