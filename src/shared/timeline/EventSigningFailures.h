#pragma once

// Timeline events stored unsigned because their signer cannot be opened. That is a condition of
// the engine (its signing certificate or key cannot be used), not of one event: it is told once as
// it begins, with the reason, counted while it lasts, and told again with the count when signing
// works again or the store stops.

#include <cstdint>
#include <mutex>
#include <string>

class EventSigningFailures
{
public:
    // An event stored unsigned; the certificate and key texts are looked at only to tell why.
    void failed(const std::string& eventId, const std::string& certificate, const std::string& key);
    // An event signed: a condition that lasted is told to be over.
    void signedAgain();
    // The store stops: a condition still lasting says how many it left unsigned.
    void tellAtStop();

private:
    std::mutex _lock;
    bool _failing = false;
    uint64_t _sinceTold = 0;
};
