/*
 * The smallest application of libtavric: it registers callbacks, initializes the engine,
 * starts it, stops it and shuts it down, printing every callback it receives.
 *
 *   tavric_lifecycle_example [nic]
 *
 * The engine uses the named network interface (default "lo"), so nothing leaves the machine.
 */

#include "tavric/Tavric.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static int g_stopped = 0;

/* Callbacks run one at a time on the library's notification thread. */
static void onEngineStarted(const char* detailJson)
{
    printf("callback: onEngineStarted detail='%s'\n", detailJson);
}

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

int main(int argc, char** argv)
{
    const char* nic = argc > 1 ? argv[1] : "lo";
    char policy[512];
    TavricEvents_t events;
    int rc;

    snprintf(policy, sizeof(policy),
             "{\"networking\":{\"defaultNic\":\"%s\"},"
             "\"audio\":{\"enabled\":false},\"timelines\":{\"enabled\":false},\"database\":{\"type\":1}}",
             nic);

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
        /* The stop is asynchronous: wait for its callback. */
        pthread_mutex_lock(&g_lock);
        while (!g_stopped)
        {
            pthread_cond_wait(&g_changed, &g_lock);
        }
        pthread_mutex_unlock(&g_lock);
    }

    rc = tavricShutdown();
    printf("tavricShutdown: %d\n", rc);
    return 0;
}
