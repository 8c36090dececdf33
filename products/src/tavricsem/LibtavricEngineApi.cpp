#include "tavricsem/ServiceEngineApi.h"

#include "tavric/Tavric.h"

namespace
{
class LibtavricEngineApi final : public IServiceEngineApi
{
public:
    int registerEventCallbacks(const TavricEvents_t* events) override { return tavricRegisterEventCallbacks(events); }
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
    static LibtavricEngineApi api;
    return api;
}
