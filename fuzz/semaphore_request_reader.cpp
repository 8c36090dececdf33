// Semaphore request texts: the one-pass reader takes exactly the texts the project's JSON reader
// takes (less those holding a NUL byte, which the service refuses), and finds in them the values
// of the "tvsem" keys that the document holds.

#include <cstring>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "configuration/base/JsonNesting.h"
#include "tavricsem/SemaphoreRequest.h"

namespace
{
    using Kind = SemaphoreRequestFields::Kind;

    // The JSON library stores 5 as unsigned, -5 as signed and 5.0 as floating point, so the reader
    // has to draw the same lines. Null, arrays and objects all count as other.
    Kind kindOf(const nlohmann::json& value)
    {
        switch (value.type())
        {
        case nlohmann::json::value_t::number_unsigned: return Kind::unsignedInteger;
        case nlohmann::json::value_t::number_integer: return Kind::signedInteger;
        case nlohmann::json::value_t::number_float: return Kind::real;
        case nlohmann::json::value_t::boolean: return Kind::boolean;
        case nlohmann::json::value_t::string: return Kind::string;
        default: return Kind::other;
        }
    }

    // Compares the kind for whatever value stands under the key, but the value itself only for
    // numbers and booleans; a string here has to match in kind alone.
    void checkNumber(const nlohmann::json& tvsem, const char* key, const SemaphoreRequestFields::Value& read)
    {
        const auto it = tvsem.find(key);
        if (it == tvsem.end())
        {
            // Absent means the key is missing. A key holding null is present and must read as
            // other.
            FUZZ_CHECK(read.kind == Kind::absent);
            return;
        }
        // Checked before the switch, so that each get below asks for the type the document really
        // holds.
        FUZZ_CHECK(read.kind == kindOf(*it));
        switch (read.kind)
        {
        case Kind::unsignedInteger: FUZZ_CHECK(read.bits == it->get<uint64_t>()); break;
        // Signed values travel as their 64-bit pattern: -1 is expected as 0xFFFFFFFFFFFFFFFF.
        case Kind::signedInteger: FUZZ_CHECK(read.bits == static_cast<uint64_t>(it->get<int64_t>())); break;
        case Kind::boolean: FUZZ_CHECK(read.bits == (it->get<bool>() ? 1u : 0u)); break;
        case Kind::real:
        {
            const double expected = it->get<double>();
            // Comparing bytes tells -0.0 from 0.0, which == would treat as equal.
            FUZZ_CHECK(std::memcmp(&read.real, &expected, sizeof(double)) == 0);
            break;
        }
        default: break;
        }
    }

    // The text is compared only when the value is a string; a number under the key has to match in
    // kind alone.
    void checkText(const nlohmann::json& tvsem, const char* key, Kind kind, const std::string& text)
    {
        const auto it = tvsem.find(key);
        if (it == tvsem.end())
        {
            FUZZ_CHECK(kind == Kind::absent);
            return;
        }
        FUZZ_CHECK(kind == kindOf(*it));
        if (kind == Kind::string)
            FUZZ_CHECK(text == it->get<std::string>());
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    SemaphoreRequestFields fields;
    const bool read = scanSemaphoreRequest(text, fields);
    // A text with a NUL byte is never parsed here but counted as discarded, so the check below
    // requires the scan to refuse it.
    const nlohmann::json document = text.find('\0') == std::string_view::npos
                                        ? ConfigurationObjects::parseJsonOrDiscarded(text)
                                        : nlohmann::json(nlohmann::json::value_t::discarded);
    FUZZ_CHECK(read == !document.is_discarded());
    if (!read)
        return 0;

    FUZZ_CHECK(fields.messageIsObject == document.is_object());
    const auto tvsem = document.is_object() ? document.find("tvsem") : document.end();
    // The order of the conditions matters: the iterator is dereferenced only once the document is
    // known to be an object that has the key.
    const bool tvsemIsObject = document.is_object() && tvsem != document.end() && tvsem->is_object();
    FUZZ_CHECK(fields.tvsemIsObject == tvsemIsObject);
    // The document keeps one value per key, so when a text repeats a key the reader must settle on
    // the same one.
    if (tvsemIsObject)
    {
        checkNumber(*tvsem, "ty", fields.type);
        checkNumber(*tvsem, "x", fields.maxOwners);
        checkNumber(*tvsem, "ts", fields.ts);
        checkNumber(*tvsem, "es", fields.es);
        checkNumber(*tvsem, "p", fields.priority);
        checkNumber(*tvsem, "r", fields.refreshMs);
        checkNumber(*tvsem, "us", fields.userValue);
        checkText(*tvsem, "i", fields.idKind, fields.id);
        checkText(*tvsem, "t", fields.tokenKind, fields.token);
    }

    // Whatever the text, reading it whole gives a request with a clear outcome.
    const SemaphoreRequest request = interpretSemaphoreRequest(fields);
    // The type is held to its range only for an ok outcome; the check relies on acquire and query
    // being the lowest and highest message values.
    if (request.outcome == SemaphoreRequest::Outcome::ok)
        FUZZ_CHECK(request.type >= SemaphoreMessage::acquire && request.type <= SemaphoreMessage::query);
    return 0;
}
