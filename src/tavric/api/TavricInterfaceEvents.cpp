// The application's callback table, the gate every delivery passes, and the notification adapters.

#include "tavric/Tavric.h"
#include "tavric/api/ApplicationEventRules.h"
#include "tavric/api/NotificationAdapters.h"
#include "tavric/api/TavricInterfacePrivate.h"

#include "shared/base/LogRateLimiter.h"
#include "shared/base/UtilsBasics.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Their methods are generated by the macros at the end of this file. engineHasStopped() raises the
// engine's stop through g_en itself, so that event takes the same path as the others.
MyEngineNotifications g_en;
MyGroupNotifications g_gn;
MyBridgeNotifications g_bn;
MyNexhubNotifications g_nhn;

namespace
{
    // The interface's copy of the table; copied and read slot by slot under one lock.
    std::mutex g_eventsLock;
    // Value-initialised, so each slot is null until a table is registered; an event delivered
    // before that finds no callback and is passed over without a warning.
    TavricEvents_t g_events{};

    // Returns the function pointer by value, so the lock is released before the callback runs.
    // Calling through the table under the lock would deadlock a callback that registers a new
    // table, as std::mutex is not recursive.
    template <typename Slot>
    Slot readSlot(Slot TavricEvents_t::*slot)
    {
        std::lock_guard<std::mutex> guard(g_eventsLock);
        return g_events.*slot;
    }

    // Evaluated when the queued task runs, not when the event is raised: turning a switch off also
    // silences events already waiting, and turning it on lets earlier ones through. A null or
    // empty name counts as closed.
    bool notificationsOpen(const char* name)
    {
        return name != nullptr && name[0] != '\0' && g_moduleAllowsNotifications && g_appAllowsNotifications;
    }

    // Calls the slot when both switches are on; otherwise one warning per event.
    template <typename Slot, typename... Args>
    void notifyConsumer(Slot TavricEvents_t::*slot, const char* name, Args... args)
    {
        if (!notificationsOpen(name))
        {
            TAVRIC_LOGW(kInterfaceTag, "abort notifyConsumer(%s)", name != nullptr ? name : "");
            return;
        }
        // A null slot means the application takes no interest in this event, which is no reason
        // for a warning.
        if (Slot callback = readSlot(slot); callback != nullptr)
        {
            // The text and byte pointers lie in copies owned by the queued task, so the
            // application must copy whatever it wants to keep after its callback returns.
            callback(args...);
        }
    }

    // A received payload comes once per datagram a peer sends, so while the switches are off its
    // warnings are kept to one line a second, which counts those held back.
    template <typename Slot, typename... Args>
    void notifyPayloadConsumer(Slot TavricEvents_t::*slot, const char* name, Args... args)
    {
        // A static in a template exists once per instantiation, so events of the same slot shape
        // share this limiter, while texted payloads and raw datagrams are counted apart.
        static SharedLogRateLimiter closedLines;
        std::string suffix;
        if (notificationsOpen(name))
            notifyConsumer(slot, name, args...);
        else if (closedLines.admit(static_cast<uint64_t>(Utils::getTickMs()), &suffix))
            TAVRIC_LOGW(kInterfaceTag, "abort notifyConsumer(%s)%s", name, suffix.c_str());
    }

    // For log arguments, since passing null to %s is undefined. Unlike ownEventText it copies
    // nothing, so the result lives only as long as the caller's text.
    const char* textOrEmpty(const char* text) { return text != nullptr ? text : ""; }

    // Building a std::string from null is undefined, so null becomes empty text. The callback
    // therefore gets a valid pointer: onEngineStopped(nullptr) reaches the application as "".
    std::string ownEventText(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

    // A received payload's copy; a raw datagram's copy is wiped before it is freed.
    class OwnedBytes
    {
    public:
        // The buffer is left uninitialised because the copy fills it. A payload of size 0 still
        // gets one byte, so data() points at real storage while size() reports 0.
        OwnedBytes(const uint8_t* bytes, size_t size, bool wipe)
            : _bytes(std::make_unique_for_overwrite<uint8_t[]>(size > 0 ? size : 1)), _size(size), _wipe(wipe)
        {
            // Lets a caller pass null bytes with size 0, which memcpy does not permit even for an
            // empty copy. With a larger size, bytes must be readable for all of it.
            if (size > 0)
            {
                std::memcpy(_bytes.get(), bytes, size);
            }
        }
        // Tasks hold this object through a shared_ptr, so copying a task copies the pointer alone:
        // the bytes exist once and are released with the last holder.
        OwnedBytes(const OwnedBytes&) = delete;
        OwnedBytes& operator=(const OwnedBytes&) = delete;
        ~OwnedBytes()
        {
            if (_wipe && _bytes != nullptr)
            {
                // A plain memset just before the free could be removed by the optimiser as a dead
                // store; OPENSSL_cleanse is not. The destructor body runs before _bytes is
                // released, so the buffer is still valid here.
                OPENSSL_cleanse(_bytes.get(), _size);
            }
        }
        const uint8_t* data() const { return _bytes.get(); }
        size_t size() const { return _size; }

    private:
        std::unique_ptr<uint8_t[]> _bytes;
        size_t _size;
        bool _wipe;
    };

    // The engine's start and stop always reach the application, in their place: its own calls make them.
    bool alwaysDelivered(std::string_view name) { return name == "onEngineStarted" || name == "onEngineStopped"; }

    // Queues one delivery, bounded and coalesced with what waits; the task owns its copies and
    // releases them whether it runs or not.
    template <typename Task>
    void post(const char* tag, const char* name, const char* id, const char* text, Task task)
    {
        // Each deliver overload passes its own lambda type, so there is one limiter per shape of
        // event, and a flood of one shape does not hold back the lines of another.
        static SharedLogRateLimiter droppedLines;
        InterfaceQueues queues = interfaceQueues();
        if (queues.notification == nullptr || queues.events == nullptr)
            return;
        // Submitted straight to the queue, past the backlog with its cap and its coalescing. The
        // switches tested in notifyConsumer still apply when the task runs.
        if (alwaysDelivered(name))
        {
            queues.notification->submit(name, std::move(task));
            return;
        }
        // The name, id and text go to coalescingOf to settle whether a waiting delivery may be
        // replaced. The task is moved from here, so the warning below uses only the caller's own
        // pointers.
        if (queues.events->post(*queues.notification, name, ApplicationEventBacklog::Kind::event,
                                coalescingOf(name, id, text),
                                std::move(task)) != ApplicationEventBacklog::Outcome::dropped)
            return;
        std::string suffix;
        if (droppedLines.admit(static_cast<uint64_t>(Utils::getTickMs()), &suffix))
            TAVRIC_LOGW(tag, "%zu events wait for the application - dropping %s of '%s'%s", kMaxWaitingEventDeliveries,
                        name, textOrEmpty(id), suffix.c_str());
    }

    // Deliveries of received payloads: bounded, since an application slower than the network would
    // otherwise hold every datagram a peer sends. While the engine stops they are dropped unsaid:
    // the stop says how many.
    template <typename Task>
    void postPayload(const char* tag, const char* name, const char* id, Task task)
    {
        static SharedLogRateLimiter droppedLines;
        InterfaceQueues queues = interfaceQueues();
        if (queues.notification == nullptr || queues.events == nullptr)
            return;
        // The empty Coalescing keeps each payload separate, since a later datagram does not stand
        // for an earlier one. Kind::payload has its own cap, apart from that of events.
        if (queues.events->post(*queues.notification, name, ApplicationEventBacklog::Kind::payload,
                                ApplicationEventBacklog::Coalescing(),
                                std::move(task)) != ApplicationEventBacklog::Outcome::dropped)
            return;
        std::string suffix;
        if (droppedLines.admit(static_cast<uint64_t>(Utils::getTickMs()), &suffix))
            TAVRIC_LOGW(tag, "%zu received payloads wait for the application - dropping %s of '%s'%s",
                        kMaxWaitingPayloadDeliveries, name, textOrEmpty(id), suffix.c_str());
    }

    // Logs the id alone; the text and detail of an event are left out of this line.
    void logFirst(const char* tag, const char* event, const char* first)
    {
        TAVRIC_LOGD(tag, "%s '%s'", event, textOrEmpty(first));
    }

    // Logs the size in place of the content, so payload bytes do not reach the log through here.
    void logBytes(const char* tag, const char* event, const char* id, size_t size)
    {
        TAVRIC_LOGD(tag, "%s '%s', %zu bytes", event, textOrEmpty(id), size);
    }

    using SlotT = void (*)(const char*);
    using SlotTT = void (*)(const char*, const char*);
    using SlotTTT = void (*)(const char*, const char*, const char*);
    using SlotTZT = void (*)(const char*, size_t, const char*);
    using SlotTUUT = void (*)(const char*, uint32_t, uint32_t, const char*);
    using SlotTIIT = void (*)(const char*, int16_t, int16_t, const char*);
    using SlotTTBT = void (*)(const char*, const char*, const uint8_t*, size_t, const char*);
    using SlotTBT = void (*)(const char*, const uint8_t*, size_t, const char*);

    // One delivery per shape of event: log, copy, queue the call of the slot.
    void deliver(const char* tag, const char* name, SlotT TavricEvents_t::*slot, const char* detail)
    {
        TAVRIC_LOGD(tag, "%s", name);
        // The id, text and detail are copied before this returns, so the caller may free them at
        // once. The name is captured as a bare pointer and must outlive the task; the adapters
        // pass a string literal.
        post(tag, name, nullptr, nullptr, [name, slot, d = ownEventText(detail)] { notifyConsumer(slot, name, d.c_str()); });
    }

    // Connection changes log their detail too.
    bool logsItsDetail(std::string_view name)
    {
        return name == "onGroupConnected" || name == "onGroupConnectFailed" || name == "onGroupDisconnected";
    }

    void deliver(const char* tag, const char* name, SlotTT TavricEvents_t::*slot, const char* id, const char* detail)
    {
        if (logsItsDetail(name))
        {
            TAVRIC_LOGD(tag, "%s '%s', [%s]", name, textOrEmpty(id), textOrEmpty(detail));
        }
        else
        {
            logFirst(tag, name, id);
        }
        post(tag, name, id, nullptr,
             [name, slot, i = ownEventText(id), d = ownEventText(detail)] { notifyConsumer(slot, name, i.c_str(), d.c_str()); });
    }

    void deliver(const char* tag, const char* name, SlotTTT TavricEvents_t::*slot, const char* id, const char* text,
                 const char* detail)
    {
        logFirst(tag, name, id);
        // The one shape that hands its text to post(), so that coalescing can tell apart events
        // with the same id.
        post(tag, name, id, text, [name, slot, i = ownEventText(id), t = ownEventText(text), d = ownEventText(detail)] {
            notifyConsumer(slot, name, i.c_str(), t.c_str(), d.c_str());
        });
    }

    void deliver(const char* tag, const char* name, SlotTZT TavricEvents_t::*slot, const char* id, size_t count,
                 const char* detail)
    {
        TAVRIC_LOGD(tag, "%s '%s', count=%zu", name, textOrEmpty(id), count);
        post(tag, name, id, nullptr, [name, slot, i = ownEventText(id), count, d = ownEventText(detail)] {
            notifyConsumer(slot, name, i.c_str(), count, d.c_str());
        });
    }

    void deliver(const char* tag, const char* name, SlotTIIT TavricEvents_t::*slot, const char* id, int left, int right,
                 const char* detail)
    {
        logFirst(tag, name, id);
        // Narrowing happens in the task, by value modulo 65536: 70000 arrives as 4464, 40000 as
        // -25536, and -1 stays -1.
        post(tag, name, id, nullptr, [name, slot, i = ownEventText(id), left, right, d = ownEventText(detail)] {
            // The table carries 16 bits: the low half, read as signed.
            notifyConsumer(slot, name, i.c_str(), static_cast<int16_t>(static_cast<uint16_t>(left)),
                           static_cast<int16_t>(static_cast<uint16_t>(right)), d.c_str());
        });
    }

    void deliver(const char* tag, const char* name, SlotTTBT TavricEvents_t::*slot, const char* id, const char* text,
                 const uint8_t* bytes, size_t size, const char* detail)
    {
        // The copy is made while the task is built, before the backlog decides, so a payload that
        // is then dropped has been copied too.
        logBytes(tag, name, id, size);
        postPayload(tag, name, id,
                    [name, slot, i = ownEventText(id), t = ownEventText(text),
                     copy = std::make_shared<const OwnedBytes>(bytes, size, false), d = ownEventText(detail)] {
                        notifyPayloadConsumer(slot, name, i.c_str(), t.c_str(), copy->data(), copy->size(), d.c_str());
                    });
    }

    // A raw datagram is the only payload whose copy is wiped.
    void deliver(const char* tag, const char* name, SlotTBT TavricEvents_t::*slot, const char* id, const uint8_t* bytes,
                 size_t size, const char* detail)
    {
        // Since the wipe sits in the destructor of OwnedBytes, a datagram dropped at the cap is
        // wiped just like one that was delivered.
        logBytes(tag, name, id, size);
        postPayload(
            tag, name, id,
            [name, slot, i = ownEventText(id), copy = std::make_shared<const OwnedBytes>(bytes, size, true), d = ownEventText(detail)] {
                notifyPayloadConsumer(slot, name, i.c_str(), copy->data(), copy->size(), d.c_str());
            });
    }

    // Takes as many arguments as the int16_t shape, and integers convert silently; the type of the
    // slot pointer is what picks the right overload.
    void deliver(const char* tag, const char* name, SlotTUUT TavricEvents_t::*slot, const char* host, uint32_t rtMs,
                 uint32_t rating, const char* detail)
    {
        logFirst(tag, name, host);
        post(tag, name, host, nullptr, [name, slot, h = ownEventText(host), rtMs, rating, d = ownEventText(detail)] {
            notifyConsumer(slot, name, h.c_str(), rtMs, rating, d.c_str());
        });
    }
}

// Replaces the whole table rather than merging: a slot left null in the new one silences that
// event. A null table is refused and the previous one stays. The struct is copied, so the caller
// need not keep it.
extern "C" int tavricRegisterEventCallbacks(const TavricEvents_t* events)
{
    ensureLibraryLoaded();
    if (events == nullptr)
    {
        return TAVRIC_RESULT_INVALID_PARAMETERS;
    }
    std::lock_guard<std::mutex> guard(g_eventsLock);
    g_events = *events;
    return TAVRIC_RESULT_OK;
}

// Every adapter operation hands its arguments, with its own slot, to the delivery of its shape.
#define TAVRIC_ADAPTER(adapter, shape, name)                                                                           \
    void adapter::name(TAVRIC_EVENT_PARAMS_##shape)                                                                    \
    {                                                                                                                  \
        deliver(_tag, #name, &TavricEvents_t::name, TAVRIC_EVENT_ARGS_##shape);                                        \
    }
// The stringised name is also what alwaysDelivered and logsItsDetail compare with, so renaming an
// event in its list means changing those literals as well, or its special handling is silently
// lost.
#define TAVRIC_ENGINE_ADAPTER(shape, name) TAVRIC_ADAPTER(MyEngineNotifications, shape, name)
#define TAVRIC_GROUP_ADAPTER(shape, name) TAVRIC_ADAPTER(MyGroupNotifications, shape, name)
#define TAVRIC_BRIDGE_ADAPTER(shape, name) TAVRIC_ADAPTER(MyBridgeNotifications, shape, name)
#define TAVRIC_NEXHUB_ADAPTER(shape, name) TAVRIC_ADAPTER(MyNexhubNotifications, shape, name)

// Each list entry becomes one method definition, and its name must also be a member of
// TavricEvents_t, whose address the method takes.
TAVRIC_ENGINE_EVENTS(TAVRIC_ENGINE_ADAPTER)
TAVRIC_GROUP_EVENTS(TAVRIC_GROUP_ADAPTER)
TAVRIC_BRIDGE_EVENTS(TAVRIC_BRIDGE_ADAPTER)
TAVRIC_NEXHUB_EVENTS(TAVRIC_NEXHUB_ADAPTER)

void dropEventsWaitingForTheApplication()
{
    const InterfaceQueues queues = interfaceQueues();
    if (queues.notification == nullptr || queues.events == nullptr)
        return;
    const size_t dropped = queues.events->dropWaiting(*queues.notification);
    if (dropped == 0)
        return;
    // These totals run since initialization and are separate from `dropped`, which covers this
    // stop alone.
    const ApplicationEventBacklog::Counts counts = queues.events->counts();
    TAVRIC_LOGW(kInterfaceTag,
                "stop drops %zu events that still wait for the application (since initialization %llu coalesced, "
                "%llu events and %llu received payloads dropped at their caps)",
                dropped, static_cast<unsigned long long>(counts.coalesced),
                static_cast<unsigned long long>(counts.droppedEvents),
                static_cast<unsigned long long>(counts.droppedPayloads));
}

void reopenEventsForTheApplication()
{
    const InterfaceQueues queues = interfaceQueues();
    if (queues.events == nullptr)
        return;
    // reopen() returns how many payloads were turned away meanwhile; they were not logged one by
    // one, so this line is their only trace.
    if (const uint64_t dropped = queues.events->reopen(); dropped > 0)
        TAVRIC_LOGW(kInterfaceTag, "%llu received payloads that arrived while the engine stopped were dropped",
                    static_cast<unsigned long long>(dropped));
}

void closeEventsOfTheStop()
{
    // The deadline is an absolute tick: at tick 50000 it is 51000. engineHasStopped() raises
    // onEngineStopped after this call, and that event bypasses the backlog, so the deadline does
    // not touch it.
    if (const InterfaceQueues queues = interfaceQueues(); queues.events != nullptr)
        queues.events->closeBy(Utils::getTickMs() + kStopEventsHeardWithinMs);
}
