/*
 * Keeps one flag and one counter under a lock to turn a run of signing failures into a line at its
 * start and a line at its end. failed() raises the flag and counts; signedAgain() and tellAtStop()
 * both go through endCondition(), which clears them and differs only in the line it is given to
 * log.
 */
#include "shared/timeline/EventSigningFailures.h"

#include "shared/base/Logger.h"
#include "shared/crypto/Crypto.h"

#include <utility>

namespace
{
    constexpr const char* TAG = "TimelineEvent";

    // Ends a condition that lasts, and tells how many events it left unsigned, outside the lock.
    template <typename Tell>
    void endCondition(std::mutex& lock, bool& failing, uint64_t& sinceTold, Tell tell)
    {
        uint64_t unsignedEvents = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            // Taking the flag and the count in one locked step lets a single caller report the
            // condition, and lets the next failure start a new one from 0. When nothing was
            // failing, nothing is logged.
            if (!std::exchange(failing, false))
                return;
            unsignedEvents = std::exchange(sinceTold, 0);
        }
        tell(unsignedEvents);
    }
}

void EventSigningFailures::failed(const std::string& eventId, const std::string& certificate, const std::string& key)
{
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Counted before the early return, so the closing line includes the first event: three
        // failures log one error here and a count of 3 at the end.
        ++_sinceTold;
        if (std::exchange(_failing, true))
            return;
    }
    std::string reason;
    // When the check passes, the texts give no reason for the failure, so a general one is logged.
    if (Crypto::checkCertificateAndKey(certificate.c_str(), key.c_str(), reason))
        reason = "the signer could not start";
    TAVRIC_LOGE(TAG,
                "cannot initialize signer for event '%s': %s - timeline events are stored unsigned until it can",
                eventId.c_str(), reason.c_str());
}

void EventSigningFailures::signedAgain()
{
    endCondition(_lock, _failing, _sinceTold, [](uint64_t unsignedEvents) {
        TAVRIC_LOGI(TAG, "timeline events are signed again; %llu were stored unsigned",
                    static_cast<unsigned long long>(unsignedEvents));
    });
}

void EventSigningFailures::tellAtStop()
{
    endCondition(_lock, _failing, _sinceTold, [](uint64_t unsignedEvents) {
        TAVRIC_LOGW(TAG, "%llu timeline events were stored unsigned since their signer could not be opened",
                    static_cast<unsigned long long>(unsignedEvents));
    });
}
