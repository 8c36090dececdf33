#pragma once

// Which events tell the state of a subject the application's view rests on (a node of a group, a
// group's life, connection, membership, receive, transmission, speaker list and member count, an
// asset, a bridge, a relay link, the engine's power levels), and what each says of it. The rest
// are events of their own: failures, reports, telephone events.

#include "tavric/api/ApplicationEventBacklog.h"

#include <string_view>

// `id` and `text` are the event's first two texts (group, asset, bridge or host id; the node,
// asset or talkers JSON), null where the event has none.
ApplicationEventBacklog::Coalescing coalescingOf(std::string_view name, const char* id, const char* text);
