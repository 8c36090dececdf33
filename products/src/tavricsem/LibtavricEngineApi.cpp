/*
 * Adapts the tavric C functions to the IServiceEngineApi interface, so that callers hold an object
 * with virtual methods instead of calling the library directly. Each method passes its arguments
 * on as they are and returns the library's int result unchanged. Only the event registration does
 * more: it copies the callbacks, one by one, into the library's own table type. The adapter keeps
 * no state, so sharing one instance costs callers nothing.
 */
#include "tavricsem/ServiceEngineApi.h"

#include <cstring>

#include "tavric/Tavric.h"

namespace
{
    class LibtavricEngineApi final : public IServiceEngineApi
    {
    public:
        int registerEventCallbacks(const ServiceEngineEvents& events) override
        {
            TavricEvents_t table;
            // Members that the assignments below do not set stay zero instead of holding whatever
            // was on the stack.
            std::memset(&table, 0, sizeof(table));
            table.onEngineStarted = events.onEngineStarted;
            table.onEngineStopped = events.onEngineStopped;
            table.onGroupCreated = events.onGroupCreated;
            table.onGroupCreateFailed = events.onGroupCreateFailed;
            table.onGroupDeleted = events.onGroupDeleted;
            table.onGroupConnected = events.onGroupConnected;
            table.onGroupConnectFailed = events.onGroupConnectFailed;
            table.onGroupDisconnected = events.onGroupDisconnected;
            table.onGroupJoined = events.onGroupJoined;
            table.onGroupJoinFailed = events.onGroupJoinFailed;
            table.onGroupLeft = events.onGroupLeft;
            table.onGroupBlobSent = events.onGroupBlobSent;
            table.onGroupBlobSendFailed = events.onGroupBlobSendFailed;
            table.onGroupBlobReceived = events.onGroupBlobReceived;
            // The table lives in this stack frame, so its address is good only until the call
            // returns.
            return tavricRegisterEventCallbacks(&table);
        }
        int openCertStore(const char* fileName, const char* passwordHex) override
        {
            return tavricOpenCertStore(fileName, passwordHex);
        }
        int initialize(const char* enginePolicyJson, const char* userIdentityJson, const char* tempStoragePath) override
        {
            return tavricInitialize(enginePolicyJson, userIdentityJson, tempStoragePath);
        }
        int start() override { return tavricStart(); }
        int stop() override { return tavricStop(); }
        int shutdown() override { return tavricShutdown(); }
        int createGroup(const char* groupJson) override { return tavricCreateGroup(groupJson); }
        int joinGroup(const char* groupId) override { return tavricJoinGroup(groupId); }
        int deleteGroup(const char* groupId) override { return tavricDeleteGroup(groupId); }
        int sendGroupBlob(const char* groupId, const uint8_t* blob, size_t size, const char* blobInfoJson) override
        {
            return tavricSendGroupBlob(groupId, blob, size, blobInfoJson);
        }
        int setLogLevel(int level) override { return tavricSetLogLevel(level); }
    };
} // namespace

IServiceEngineApi& libtavricEngineApi()
{
    // Built on the first call and kept until the program ends; callers get a reference and must
    // not delete it.
    static LibtavricEngineApi api;
    return api;
}
