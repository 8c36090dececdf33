/*
 * Each engine entry point other than registerEventCallbacks appends one Call under the mutex, and
 * returns its own result field, or 0 where it has none. A test sets those fields first, lets the
 * service run, then takes the calls out, which empties the list. The callback table has to be
 * registered before start() or stop() raises an event, because both call into it on the caller's
 * own thread before they return.
 */
#pragma once

// A stand-in for libtavric: records every call the service makes, answers with set results,
// keeps the callback table so tests raise engine events through it, and raises the started
// and stopped events the way the engine does.

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavricsem/ServiceEngineApi.h"

class RecordingEngineApi : public IServiceEngineApi
{
public:
    struct Call
    {
        std::string name;
        std::string argument; // the id or JSON text; for a blob the group id
        std::string payload;  // blob bytes
        std::string extra;    // blob parameters
    };

    int registerEventCallbacks(const ServiceEngineEvents& table) override
    {
        // Registration sets a flag instead of adding a Call, so the lists that tests compare hold
        // only the other entry points.
        std::lock_guard<std::mutex> guard(lock);
        events = table;
        registered = true;
        return 0;
    }
    int openCertStore(const char* fileName, const char*) override
    {
        // The second argument is not recorded.
        return record("openCertStore", fileName, openResult);
    }
    int initialize(const char* policy, const char* identity, const char* tempPath) override
    {
        identityJson = identity != nullptr ? identity : "";
        // A null path is kept as a flag, since a copied string could not tell null from empty.
        tempPathWasNull = tempPath == nullptr;
        return record("initialize", policy, initializeResult);
    }
    int start() override
    {
        // record() has released the mutex by the time the event is raised, so a handler may call
        // back into this object; std::mutex is not recursive. A nonzero startResult raises no
        // event.
        const int rc = record("start", "", startResult);
        if (rc == 0 && raiseStartedOnStart)
            events.onEngineStarted("");
        return rc;
    }
    int stop() override
    {
        const int rc = record("stop", "", 0);
        if (raiseStoppedOnStop)
            events.onEngineStopped("");
        return rc;
    }
    int shutdown() override { return record("shutdown", "", 0); }
    int createGroup(const char* json) override { return record("createGroup", json, createResult); }
    int joinGroup(const char* id) override { return record("joinGroup", id, joinResult); }
    int deleteGroup(const char* id) override { return record("deleteGroup", id, 0); }
    int sendGroupBlob(const char* id, const uint8_t* blob, size_t size, const char* blobInfoJson) override
    {
        std::lock_guard<std::mutex> guard(lock);
        // The explicit size keeps zero bytes inside the blob. Unlike record(), this line has no
        // fallback for a null id or blobInfoJson.
        calls.push_back({"sendGroupBlob", id, std::string(reinterpret_cast<const char*>(blob), size), blobInfoJson});
        return 0;
    }
    int setLogLevel(int level) override { return record("setLogLevel", std::to_string(level).c_str(), 0); }

    std::vector<Call> takeCalls()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Call> taken;
        // The swap leaves the list empty, so each call is handed out once.
        taken.swap(calls);
        return taken;
    }

    // "name:argument" for every call of the given names, in order.
    std::vector<std::string> takeCallNames(const std::vector<std::string>& names = {})
    {
        std::vector<std::string> out;
        // This takes every recorded call, including those the filter drops, so a later call cannot
        // find them. With {"start"} wanted, a recorded stop is lost.
        for (const Call& call : takeCalls())
        {
            bool wanted = names.empty();
            for (const std::string& name : names)
                wanted = wanted || call.name == name;
            if (wanted)
                out.push_back(call.name + ":" + (call.name == "createGroup" ? idOf(call.argument) : call.argument));
        }
        return out;
    }

    // Parsing runs with exceptions off, so malformed text gives a value that is not an object, and
    // the result is "". {"id":"G1"} gives "G1".
    static std::string idOf(const std::string& groupJson)
    {
        const nlohmann::json group = nlohmann::json::parse(groupJson, nullptr, false);
        return group.is_object() ? group.value("id", "") : "";
    }

    ServiceEngineEvents events;
    bool registered = false;
    bool raiseStartedOnStart = true;
    bool raiseStoppedOnStop = true;
    int openResult = 0;
    int initializeResult = 0;
    int startResult = 0;
    int createResult = 0;
    int joinResult = 0;
    std::string identityJson;
    bool tempPathWasNull = false;

private:
    // Copies the argument, so callers may pass a temporary's c_str() as setLogLevel() does; null
    // is stored as "".
    int record(const char* name, const char* argument, int result)
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back({name, argument != nullptr ? argument : "", "", ""});
        return result;
    }

    std::mutex lock;
    std::vector<Call> calls;
};
