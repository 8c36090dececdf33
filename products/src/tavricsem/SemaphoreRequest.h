#pragma once

// A semaphore request read from a blob's bytes in one pass, without building a JSON document:
// the reader takes exactly the texts the project's JSON reader takes (strict JSON, no comments,
// UTF-8, at most ConfigurationObjects::kMaxJsonNesting levels) and picks out the keys of
// "tvsem" on the way, the last of duplicate keys winning as it does there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavricsem/SemaphoreMessage.h"

// The keys of "tvsem" as they stand in the text, before any conversion.
struct SemaphoreRequestFields
{
    enum class Kind : uint8_t
    {
        absent,
        unsignedInteger, // a number without fraction or exponent that fits 64 bits
        signedInteger,   // a negative one that fits 64 bits, in two's complement
        real,            // any other number (always finite)
        boolean,
        string,
        other, // null, an object or an array
    };

    struct Value
    {
        Kind kind = Kind::absent;
        uint64_t bits = 0; // integers and booleans
        double real = 0;
    };

    bool messageIsObject = false;
    bool tvsemIsObject = false;
    Value type;
    Value maxOwners;
    Value ts;
    Value es;
    Value priority;
    Value refreshMs;
    Value userValue;
    Kind idKind = Kind::absent;
    Kind tokenKind = Kind::absent;
    std::string id;    // when idKind is string: the decoded text
    std::string token; // likewise
};

// One request, read whole before anything is applied, so a bad key never leaves a token half
// updated.
struct SemaphoreRequest
{
    enum class Outcome
    {
        ok,
        unknownType, // "ty" read as typeValue, and not 1, 2 or 3
        failed,      // a key missing or of the wrong type, or no "tvsem" object
    };

    Outcome outcome = Outcome::failed;
    int32_t typeValue = 0;
    SemaphoreMessage::Type type = SemaphoreMessage::query;
    std::string id;    // upper-cased
    std::string token; // upper-cased
    uint16_t maxOwners = 0;
    uint64_t ts = 0;
    uint64_t es = 0;
    int32_t priority = 0;
    int32_t refreshMs = 0;
    int32_t us = 0;
    // The message as compact JSON, for the debug line; filled only when debug logging is on.
    std::string compactText;
};

// False when `text` is not JSON (then `fields` holds nothing of use).
bool scanSemaphoreRequest(std::string_view text, SemaphoreRequestFields& fields);

// The request the fields make: numbers converted to their field's width (fraction dropped,
// out-of-range values wrapped), booleans taken as 1 and 0 where a key allows them, ids and
// tokens upper-cased.
SemaphoreRequest interpretSemaphoreRequest(SemaphoreRequestFields& fields);

// Both: empty when `text` is not JSON.
std::optional<SemaphoreRequest> readSemaphoreRequest(std::string_view text);
