#include "configuration/service/TavricSemServerConfiguration.h"

#include "configuration/base/JsonTextSafety.h"

namespace ConfigurationObjects
{
    bool readServiceConfiguration(const char* text, TavricSemServerConfiguration& out, std::string& error)
    {
        if (text == nullptr || text[0] == '\0')
        {
            error = "empty configuration";
            return false;
        }
        Json parsed;
        try
        {
            parsed = parseJson(text);
        }
        catch (...)
        {
            error = "not JSON (" + describeUnparsableJson(text) + ")";
            return false;
        }
        if (!parsed.is_object())
        {
            error = "not a JSON object";
            return false;
        }
        if (!parsed.contains("enginePolicy") || parsed.at("enginePolicy").is_null())
        {
            error = "enginePolicy is missing";
            return false;
        }
        try
        {
            TavricSemServerConfiguration read;
            from_json(parsed, read);
            out = read;
            return true;
        }
        catch (const std::exception& e)
        {
            error = e.what();
            return false;
        }
    }
}
