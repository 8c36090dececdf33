/*
 * Two engines, one in each of two processes, joined by an application network device instead of
 * the system's sockets: each process registers a device that sends and receives over its end of a
 * socketpair, creates a presence group whose appTransport names that device, and sends one blob;
 * each prints the blob the other sent when onGroupBlobReceived brings it.
 *
 *   tavric_network_device_pair_example <certificate.pem> <key.pem> [nic]
 *
 * The certificate and key are the engines' identity (see the lifecycle example for making them).
 * The named interface (default "lo") is only the engines' default; the group's datagrams travel
 * through the socketpair alone.
 */

#include "tavric/Tavric.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define GROUP_ID "{7c1e2a4b-0d55-4b8e-9a0e-5e1b2d3c4f60}"
#define DEVICE_NAME "pairdev"

static int g_socket = -1;
static const char* g_role = "";
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static int g_connected = 0;
static int g_received = 0;

/* The device: the engine calls it on its own threads, the receive from its reader thread. */
static int pairDevice(int16_t deviceId, TavricNetworkDeviceCtlOp_t op, const char* json, uintptr_t p1, uintptr_t p2,
                      uintptr_t p3, uintptr_t p4, uintptr_t p5)
{
    (void)deviceId;
    (void)json;
    (void)p4;
    (void)p5;
    switch (op)
    {
    case ndStart:
    case ndStop: return 0;
    case ndSendDatagram: return (int)send(g_socket, (const void*)p1, (size_t)p2, MSG_NOSIGNAL);
    case ndRecvDatagram:
    {
        struct pollfd readable;
        ssize_t got;
        readable.fd = g_socket;
        readable.events = POLLIN;
        readable.revents = 0;
        if (poll(&readable, 1, (int)p3) != 1)
        {
            return 0;
        }
        got = recv(g_socket, (void*)p1, (size_t)p2, MSG_DONTWAIT);
        return got > 0 ? (int)got : 0;
    }
    }
    return -1;
}

/* Callbacks run one at a time on the library's notification thread. */
static void onGroupConnected(const char* groupId, const char* detailJson)
{
    (void)detailJson;
    printf("%s: connected '%s'\n", g_role, groupId);
    pthread_mutex_lock(&g_lock);
    g_connected = 1;
    pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_lock);
}

static void onGroupBlobReceived(const char* groupId, const char* blobInfoJson, const uint8_t* bytes, size_t size,
                                const char* detailJson)
{
    (void)blobInfoJson;
    (void)detailJson;
    printf("%s: received blob '%.*s' on '%s'\n", g_role, (int)size, (const char*)bytes, groupId);
    pthread_mutex_lock(&g_lock);
    g_received = 1;
    pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_lock);
}

/* Waits, at most ten seconds, until the flag is set; returns it. */
static int waitFor(const int* flag)
{
    struct timespec deadline;
    int value;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    pthread_mutex_lock(&g_lock);
    while (!*flag && pthread_cond_timedwait(&g_changed, &g_lock, &deadline) != ETIMEDOUT)
    {}
    value = *flag;
    pthread_mutex_unlock(&g_lock);
    return value;
}

/* The policy is JSON: names that would need escaping are refused rather than escaped. */
static int plainText(const char* text) { return strpbrk(text, "\"\\") == NULL && strlen(text) < 1024; }

static int runEngine(const char* policy)
{
    TavricEvents_t events;
    char blob[64];
    char blobInfo[64];
    int device;
    int ok;

    memset(&events, 0, sizeof(events));
    events.onGroupConnected = onGroupConnected;
    events.onGroupBlobReceived = onGroupBlobReceived;
    tavricRegisterEventCallbacks(&events);
    tavricSetLogLevel(TAVRIC_LOG_LEVEL_WARNING);

    if (tavricInitialize(policy, "{}", NULL) != TAVRIC_RESULT_OK || tavricStart() != TAVRIC_RESULT_OK)
    {
        printf("%s: the engine did not start\n", g_role);
        tavricShutdown();
        return 1;
    }
    device = tavricNetworkDeviceRegister("{\"name\":\"" DEVICE_NAME "\"}", pairDevice);
    printf("%s: device %d\n", g_role, device);
    tavricCreateGroup("{\"id\":\"" GROUP_ID "\",\"type\":2,\"name\":\"pair\","
                      "\"rx\":{\"address\":\"239.42.0.10\",\"port\":49998},"
                      "\"tx\":{\"address\":\"239.42.0.10\",\"port\":49998},"
                      "\"appTransport\":{\"enabled\":true,\"id\":\"" DEVICE_NAME "\"}}");
    tavricJoinGroup(GROUP_ID);

    ok = waitFor(&g_connected);
    if (ok)
    {
        /* Blob payload type 2: application data. The socketpair keeps it until the peer reads. */
        snprintf(blob, sizeof(blob), "hello from %s", g_role);
        snprintf(blobInfo, sizeof(blobInfo), "{\"size\":%zu,\"payloadType\":2}", strlen(blob));
        printf("%s: send %d\n", g_role, tavricSendGroupBlob(GROUP_ID, (const uint8_t*)blob, strlen(blob), blobInfo));
        ok = waitFor(&g_received);
    }
    /* Stay a moment, so the peer's reader takes what we sent before our end closes. */
    sleep(1);
    tavricNetworkDeviceUnregister((int16_t)device);
    tavricShutdown();
    printf("%s: %s\n", g_role, ok ? "done" : "no blob arrived");
    return ok ? 0 : 1;
}

int main(int argc, char** argv)
{
    const char* nic = argc > 3 ? argv[3] : "lo";
    char policy[4096];
    int ends[2];
    pid_t child;
    int status = 0;
    int result;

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
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, ends) != 0)
    {
        perror("socketpair");
        return 1;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);

    /* Forked before any library call: each process gets an engine of its own. */
    child = fork();
    if (child < 0)
    {
        perror("fork");
        return 1;
    }
    g_role = child == 0 ? "right" : "left";
    g_socket = child == 0 ? ends[1] : ends[0];
    close(child == 0 ? ends[0] : ends[1]);
    result = runEngine(policy);
    if (child == 0)
    {
        return result;
    }
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        result = 1;
    }
    return result;
}
