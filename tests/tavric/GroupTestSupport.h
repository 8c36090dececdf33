/*
 * Turns each group callback into a GroupEvent and appends it to one list, which the test thread
 * queries or waits on. The callbacks are generated from the event-list macro: each picks an
 * eventOf overload by its argument types and hands the result to add, which stores it and wakes
 * the waiters. One mutex guards the list, so callbacks may arrive on another thread while a test
 * is waiting. Events stay until clear, so a wait can be satisfied by something recorded before it
 * began.
 */
#pragma once

// A group-event subscriber for tests: records every event with its texts and received bytes,
// and waits for the ones a test expects.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tavric/events/EngineNotifications.h"

struct GroupEvent
{
    std::string name;
    std::string id;
    std::string text;
    std::string bytes;
};

class GroupEventRecorder : public IGroupNotifications
{
public:
// The shape token selects both the parameter list and the argument list, and #name keeps the
// callback's own name as text, so tests match on strings. A new shape in the event list needs an
// eventOf overload that accepts its arguments, or this class no longer compiles.
#define TAVRIC_RECORD(shape, name)                                                                                     \
    void name(TAVRIC_EVENT_PARAMS_##shape) override { add(eventOf(#name, TAVRIC_EVENT_ARGS_##shape)); }
    TAVRIC_GROUP_EVENTS(TAVRIC_RECORD)
#undef TAVRIC_RECORD

    // The first event that matches, waiting up to `limit` for it.
    bool waitFor(const std::function<bool(const GroupEvent&)>& match, GroupEvent* found = nullptr,
                 std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        // The predicate runs with _lock held, so match must not call back into this recorder: the
        // mutex is not recursive. Every wake-up scans again from the oldest event, and found is
        // left untouched on a timeout.
        std::unique_lock<std::mutex> guard(_lock);
        const bool ok = _changed.wait_for(guard, limit, [&] {
            for (const GroupEvent& e : _events)
            {
                if (match(e))
                {
                    if (found != nullptr)
                        *found = e;
                    return true;
                }
            }
            return false;
        });
        return ok;
    }
    bool waitFor(const std::string& name, const std::string& id)
    {
        return waitFor([&](const GroupEvent& e) { return e.name == name && e.id == id; });
    }
    bool find(const std::string& name, const std::string& id, GroupEvent* found)
    {
        // Blocks like waitFor, up to its default five seconds, when the event is not there yet.
        return waitFor([&](const GroupEvent& e) { return e.name == name && e.id == id; }, found);
    }
    std::vector<GroupEvent> all()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _events;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(_lock);
        _events.clear();
    }
    // The names of the events of one group, in order, leaving out presence and health upkeep.
    static std::vector<std::string> namesOf(const std::vector<GroupEvent>& events, const std::string& id)
    {
        std::vector<std::string> names;
        for (const GroupEvent& e : events)
        {
            // rfind with position 0 can only match at the start of the string, so this is a prefix
            // test.
            if (e.id == id && e.name.rfind("onGroupNode", 0) != 0 && e.name != "onGroupHealthReport")
                names.push_back(e.name);
        }
        return names;
    }
    size_t count(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(_lock);
        size_t n = 0;
        for (const GroupEvent& e : _events)
            n += e.name == name ? 1 : 0;
        return n;
    }

private:
    // What each shape of event leaves: the text after the id (the detail when there is no other)
    // and the bytes received.
    static std::string textOf(const char* text) { return text != nullptr ? text : ""; }
    static std::string bytesOf(const uint8_t* bytes, size_t size)
    {
        return std::string(reinterpret_cast<const char*>(bytes), size);
    }
    static GroupEvent eventOf(const char* name, const char* id, const char* detail)
    {
        return {name, id, textOf(detail), ""};
    }
    static GroupEvent eventOf(const char* name, const char* id, const char* text, const char*)
    {
        return {name, id, textOf(text), ""};
    }
    // Neither the number nor the detail is kept, so a test can match such an event only by name
    // and id.
    static GroupEvent eventOf(const char* name, const char* id, size_t, const char*) { return {name, id, "", ""}; }
    // The volumes as "left,right".
    static GroupEvent eventOf(const char* name, const char* id, int left, int right, const char*)
    {
        return {name, id, std::to_string(left) + "," + std::to_string(right), ""};
    }
    static GroupEvent eventOf(const char* name, const char* id, const char* text, const uint8_t* bytes, size_t size,
                              const char*)
    {
        return {name, id, text, bytesOf(bytes, size)};
    }
    static GroupEvent eventOf(const char* name, const char* id, const uint8_t* bytes, size_t size, const char*)
    {
        return {name, id, "", bytesOf(bytes, size)};
    }

    void add(GroupEvent e)
    {
        // The event is stored under the lock the waiters test under, so it cannot slip in unseen
        // between a waiter's scan and its sleep.
        std::lock_guard<std::mutex> guard(_lock);
        _events.push_back(std::move(e));
        _changed.notify_all();
    }
    std::mutex _lock;
    std::condition_variable _changed;
    std::vector<GroupEvent> _events;
};
