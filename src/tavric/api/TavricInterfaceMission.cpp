// Mission generation: the engine derives the document on "apiCallQ" while the caller waits.

#include <string>

#include "tavric/Tavric.h"
#include "tavric/api/TavricInterfacePrivate.h"

namespace
{
    std::string ownMissionText(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

    // Leaves its result in the calling thread's return text, which both entry points then hand
    // out. The text is cleared first, so each early return, like a missing engine, yields an empty
    // string rather than the document of an earlier call.
    void internal_GenerateMissionUsingCertStore(const char* passphrase, int audioGroupCount, const char* nexhubHost,
                                                const char* missionName, const char* certStoreFileName,
                                                const char* certStorePasswordHex, const char* certStoreElement)
    {
        TAVRIC_LOGD(kInterfaceTag, "internal_GenerateMissionUsingCertStore()");
        std::string& out = threadReturnText();
        out.clear();
        const InterfaceQueues queues = interfaceQueues();
        if (!g_libraryInitCalled.load() || queues.apiCall == nullptr)
            return;
        if (queues.notification == nullptr)
        {
            TAVRIC_LOGW(kInterfaceTag, "not initialized");
            return;
        }
        // The return text belongs to a thread, so the task on "apiCallQ" must not fetch it itself:
        // it would fill that thread's copy. It writes to this local instead, and the reference
        // holds because the caller waits.
        std::string result;
        queues.apiCall->submitAndWait(
            "internal_GenerateMissionUsingCertStore",
            [&result, phrase = ownMissionText(passphrase), audioGroupCount, host = ownMissionText(nexhubHost), name = ownMissionText(missionName),
             store = ownMissionText(certStoreFileName), password = ownMissionText(certStorePasswordHex), element = ownMissionText(certStoreElement)] {
                // Read inside the task because the engine is created and deleted on this same
                // queue, so it cannot vanish during the call. Without an engine the result stays
                // empty.
                if (IEngineOperations* engine = g_pEngine.load(); engine != nullptr)
                    result = engine->generateMission(phrase.c_str(), audioGroupCount, host.c_str(), name.c_str(),
                                                     store.c_str(), password.c_str(), element.c_str());
            });
        out = std::move(result);
    }
}

// The returned pointer refers to per-thread text: it must be copied before the same thread calls
// another function that returns text, and must not be freed.
extern "C" const char* tavricGenerateMission(const char* passphrase, int audioGroupCount, const char* nexhubHost,
                                             const char* missionName)
{
    ensureLibraryLoaded();
    TAVRIC_LOGD(kInterfaceTag, "tavricGenerateMission()");
    threadReturnText().clear();
    internal_GenerateMissionUsingCertStore(passphrase, audioGroupCount, nexhubHost, missionName, "", "", "");
    return threadReturnText().c_str();
}

extern "C" const char* tavricGenerateMissionUsingCertStore(const char* passphrase, int audioGroupCount,
                                                           const char* nexhubHost, const char* missionName,
                                                           const char* certStoreFileName,
                                                           const char* certStorePasswordHex,
                                                           const char* certStoreElement)
{
    ensureLibraryLoaded();
    TAVRIC_LOGD(kInterfaceTag, "tavricGenerateMissionUsingCertStore()");
    internal_GenerateMissionUsingCertStore(passphrase, audioGroupCount, nexhubHost, missionName, certStoreFileName,
                                           certStorePasswordHex, certStoreElement);
    // Valid because the helper stored the document from this same thread, after its wait had
    // ended.
    return threadReturnText().c_str();
}
