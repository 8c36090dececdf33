#pragma once

// Which events waiting for the application only the latest state of matters, and which events
// must not be overtaken by a newer state of another: a node's rediscovery carries its whole
// descriptor, so a newer one replaces the waiting one; its discovery and loss keep their places,
// and so does everything that waits before them.

#include "tavric/api/ApplicationEventBacklog.h"

#include <string_view>

// `id` and `text` are the event's first two texts (group, asset or host id; the node, asset or
// talkers JSON), null where the event has none.
ApplicationEventBacklog::Coalescing coalescingOf(std::string_view name, const char* id, const char* text);
