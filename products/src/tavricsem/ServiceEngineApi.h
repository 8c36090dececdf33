#pragma once

// The engine calls the service makes, behind one small interface: the daemon binds it to
// libtavric, tests to a recording double.

#include <cstddef>
#include <cstdint>

struct TavricEvents_t;

class IServiceEngineApi
{
public:
    virtual ~IServiceEngineApi() = default;

    virtual int registerEventCallbacks(const TavricEvents_t* events) = 0;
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
