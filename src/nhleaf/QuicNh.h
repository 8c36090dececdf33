#pragma once

// The relay link's QUIC transport. Not available yet: relay entries asking for QUIC fail their
// attempts with a security error, as on a build without QUIC.
namespace QuicNh
{
    inline bool isAvailable() { return false; }
}
