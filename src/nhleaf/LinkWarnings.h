#pragma once

#include "shared/base/LogRateLimiter.h"

// The lines a relay can make a link write once per frame it sends, each held to one a second per
// link. Handlers on "leafQ" use these; the reader thread and the UDP stream keep their own.
struct LinkWarnings
{
    LogRateLimiter unsupportedOp;
    LogRateLimiter unparsable;
    LogRateLimiter registrationRefused;
    LogRateLimiter streamWithoutId;
    LogRateLimiter streamNotFound;
    LogRateLimiter roundtripRefused;
    LogRateLimiter offerRefused;
    LogRateLimiter peerAuthRefused;
    LogRateLimiter downloadSwitch;
    LogRateLimiter uploadSwitch;
};

// Frames the UDP stream hands to the link that fail the frame checks ("skus").
struct LinkUdpWarnings
{
    LogRateLimiter tooShort;
    LogRateLimiter badVersion;
    LogRateLimiter badLength;
    LogRateLimiter backlogFull;
};

// What the reader "leafReader" can be made to write once per WebSocket frame.
struct LinkReaderWarnings
{
    LogRateLimiter unsupportedOpcode;
    LogRateLimiter noBuffer;
};
