#pragma once

// The engine calls the service makes, behind one small interface: the daemon binds it to
// libtavric, tests to a recording double.

#include <cstddef>
#include <cstdint>

// The engine events the service takes, with the engine's callback signatures; the binding
// places them in the engine's callback table and leaves every other slot empty.
struct ServiceEngineEvents
{
    using EngineEvent = void (*)(const char* json);
    using GroupEvent = void (*)(const char* groupId, const char* json);
    using BlobReceived = void (*)(const char* groupId, const char* blobInfoJson, const uint8_t* blob, size_t size,
                                  const char* extraJson);

    EngineEvent onEngineStarted = nullptr;
    EngineEvent onEngineStopped = nullptr;
    GroupEvent onGroupCreated = nullptr;
    GroupEvent onGroupCreateFailed = nullptr;
    GroupEvent onGroupDeleted = nullptr;
    GroupEvent onGroupConnected = nullptr;
    GroupEvent onGroupConnectFailed = nullptr;
    GroupEvent onGroupDisconnected = nullptr;
    GroupEvent onGroupJoined = nullptr;
    GroupEvent onGroupJoinFailed = nullptr;
    GroupEvent onGroupLeft = nullptr;
    GroupEvent onGroupBlobSent = nullptr;
    GroupEvent onGroupBlobSendFailed = nullptr;
    BlobReceived onGroupBlobReceived = nullptr;
};

class IServiceEngineApi
{
public:
    virtual ~IServiceEngineApi() = default;

    virtual int registerEventCallbacks(const ServiceEngineEvents& events) = 0;
    virtual int openCertStore(const char* fileName, const char* passwordHex) = 0;
    virtual int initialize(const char* enginePolicyJson, const char* userIdentityJson, const char* tempStoragePath) = 0;
    virtual int start() = 0;
    virtual int stop() = 0;
    virtual int shutdown() = 0;
    virtual int createGroup(const char* groupJson) = 0;
    virtual int joinGroup(const char* groupId) = 0;
    virtual int deleteGroup(const char* groupId) = 0;
    virtual int sendGroupBlob(const char* groupId, const uint8_t* blob, size_t size, const char* blobInfoJson) = 0;
    virtual int setLogLevel(int level) = 0;
};

// The process's engine, libtavric.
IServiceEngineApi& libtavricEngineApi();
