#pragma once

// What the application has yet to hear of one subject of the engine (a node of a group, a group's
// membership, its speaker list...): however many events the engine raised for it while the
// application was behind, the few that take the application from what it last heard to the
// latest state, each one as the engine raised it.

#include "shared/base/MoveOnlyFunction.h"

class ApplicationStateSlot
{
public:
    using Delivery = MoveOnlyFunction<void()>;

    // What an event says of its subject.
    enum class Transition
    {
        appears,   // it is there now, and was not: discovered, created, joined, connected, started
        changes,   // it is there, in a newer state: rediscovered, a speaker list, a count
        disappears // it is gone: undiscovered, deleted, left, disconnected, ended
    };

    // The first event tells what the application knew: a subject that appears was not there.
    void add(Transition transition, Delivery delivery);

    // Calls, once: the latest departure when the application knew the subject; then, when it is
    // there now, its latest arrival and the latest change since. Nothing for a subject that came
    // and went unheard.
    void deliver();

private:
    bool _started = false;
    bool _knownBefore = false;
    bool _present = false;
    Delivery _departure;
    Delivery _arrival;
    Delivery _change;
};
