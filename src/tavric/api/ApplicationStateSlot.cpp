/*
 * Folds any run of events about one subject into at most three deliveries: a departure, an arrival
 * and a change. add keeps the latest of each and drops what a later event makes void; deliver then
 * runs what is left, in that order.
 */
#include "tavric/api/ApplicationStateSlot.h"

#include <utility>

void ApplicationStateSlot::add(Transition transition, Delivery delivery)
{
    if (!_started)
    {
        _started = true;
        // Appears, disappears, appears leaves one arrival; changes, disappears, appears leaves a
        // departure and then an arrival.
        _knownBefore = transition != Transition::appears;
    }
    switch (transition)
    {
    case Transition::appears:
        _present = true;
        _arrival = std::move(delivery);
        _change = nullptr;
        break;
    case Transition::changes:
        _present = true;
        _change = std::move(delivery);
        break;
    case Transition::disappears:
        _present = false;
        _arrival = nullptr;
        _change = nullptr;
        // A subject the application never heard of needs no word of its end.
        if (_knownBefore)
            _departure = std::move(delivery);
        break;
    }
}

void ApplicationStateSlot::deliver()
{
    Delivery departure = std::move(_departure);
    Delivery arrival = _present ? std::move(_arrival) : Delivery();
    Delivery change = _present ? std::move(_change) : Delivery();
    if (departure)
        departure();
    if (arrival)
        arrival();
    if (change)
        change();
}
