#pragma once

#include <cstdint>

// The 16-byte node identifier, in the byte order of its GUID text; all zero is the null id.
struct _TavricNodeId_t
{
    uint8_t bytes[16];
};

// A talker alias: 16 bytes of characters, not terminated.
struct _TavricAlias_t
{
    uint8_t bytes[16];
};

static_assert(sizeof(_TavricNodeId_t) == 16);
static_assert(sizeof(_TavricAlias_t) == 16);
