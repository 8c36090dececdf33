// The engine's side of its relay links: the joined groups that use them, and their reports, which
// reach the relay-link subscriber on "engineMainQ" as text.

#include <functional>
#include <limits>

#include "nhleaf/Leaf.h"
#include "shared/base/Logger.h"
#include "tavric/engine/Engine.h"

namespace
{
    constexpr const char* TAG = "Engine";

    // Never throws: a text the link could not write as UTF-8 is written with replacements.
    std::string compactText(const nlohmann::json* detail)
    {
        // Indent -1 keeps the text on one line. An absent detail becomes "null", which is itself
        // valid JSON, so the subscriber gets a text either way.
        return detail != nullptr ? detail->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "null";
    }

    // Leaves value untouched unless the key holds an integer that fits 32 bits; a missing key, a
    // fraction or a string answers false.
    bool readUnsigned(const nlohmann::json& object, const char* key, uint32_t& value)
    {
        const auto found = object.find(key);
        if (found == object.end() || !found->is_number_integer())
            return false;
        // The library stores integers as signed or unsigned, so each kind is range-checked in its
        // own type before narrowing. Thus -1 is refused rather than read as 4294967295, and
        // 4294967296 is refused rather than read as 0.
        const bool fits =
            found->is_number_unsigned()
                ? found->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()
                : found->get<int64_t>() >= 0 && found->get<int64_t>() <= std::numeric_limits<uint32_t>::max();
        if (fits)
            value = found->get<uint32_t>();
        return fits;
    }

    // The round-trip time and rating of a report's "nexhubConnectionDetail" object.
    bool readReport(const nlohmann::json* detail, uint32_t& rtMs, uint32_t& rating)
    {
        if (detail == nullptr || !detail->is_object())
            return false;
        const auto inner = detail->find("nexhubConnectionDetail");
        // rtMs is read first and may already be set when rating turns out to be missing, so the
        // outputs count only when the answer is true.
        return inner != detail->end() && inner->is_object() && readUnsigned(*inner, "rtMs", rtMs) &&
               readUnsigned(*inner, "rating", rating);
    }
}

void Engine::connectLeaf(Leaf* link)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    _relayLinks.connect(link);
}

void Engine::disconnectLeaf(Leaf* link)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    // The link is not stopped here. The time passed in becomes the base of a stop deadline that
    // performHousekeeping later compares with its own nowMs, so both must come from the same
    // clock.
    _relayLinks.disconnect(link, static_cast<uint64_t>(TimerManager::getNowMs()));
}

// Shared path of the four events that carry only a host and a text; operation selects the
// subscriber method to call.
void Engine::relayLinkEvent(const char* name, Leaf* link, const nlohmann::json* detail,
                            void (INexhubNotifications::*operation)(const char*, const char*))
{
    TAVRIC_LOGD(TAG, "{%p} %s %p", static_cast<void*>(this), name, static_cast<void*>(link));
    // Host and detail are turned into values before queueing, because the task runs later and must
    // not depend on the link or the JSON object still existing by then.
    queueOnMain(name, [this, host = link->getHost(), text = compactText(detail), call = std::mem_fn(operation)] {
        // Checked when the task runs, not when the event arrives, so the subscriber in place at
        // that moment is the one told.
        if (_nexhubSubscriber != nullptr)
        {
            call(_nexhubSubscriber, host.c_str(), text.c_str());
        }
    });
}

void Engine::onLeafConnecting(Leaf* link, void*, const nlohmann::json* detail)
{
    relayLinkEvent("onLeafConnecting", link, detail, &INexhubNotifications::onNhLeafConnecting);
}

void Engine::onLeafPausingConnectionAttempt(Leaf* link, void*, const nlohmann::json* detail)
{
    relayLinkEvent("onLeafPausingConnectionAttempt", link, detail,
                   &INexhubNotifications::onNhLeafPausingConnectionAttempt);
}

void Engine::onLeafConnected(Leaf* link, void*, const nlohmann::json* detail)
{
    relayLinkEvent("onLeafConnected", link, detail, &INexhubNotifications::onNhLeafConnected);
}

void Engine::onLeafDisconnected(Leaf* link, void*, const nlohmann::json* detail)
{
    relayLinkEvent("onLeafDisconnected", link, detail, &INexhubNotifications::onNhLeafDisconnected);
}

void Engine::onLeafRoundtripReport(Leaf* link, void*, const nlohmann::json* detail)
{
    TAVRIC_LOGD(TAG, "{%p} onLeafRoundtripReport %p", static_cast<void*>(this), static_cast<void*>(link));
    uint32_t rtMs = 0;
    uint32_t rating = 0;
    // Checked before anything is queued, so the subscriber never sees the initial zeros as if they
    // were measured: a report with rtMs 40 and no rating is dropped whole.
    if (!readReport(detail, rtMs, rating))
    {
        TAVRIC_LOGE(TAG, "onLeafRoundtripReport/report without rtMs or rating dropped");
        return;
    }
    // Queued directly rather than through relayLinkEvent, since this notification also carries the
    // two numbers.
    queueOnMain("onLeafRoundtripReport", [this, host = link->getHost(), rtMs, rating, text = compactText(detail)] {
        if (_nexhubSubscriber != nullptr)
        {
            _nexhubSubscriber->onNhLeafRoundtripReport(host.c_str(), rtMs, rating, text.c_str());
        }
    });
}
