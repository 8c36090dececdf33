/*
 * Walks JSON values recursively, either to name the first string or key that is not well-formed
 * UTF-8 or to overwrite secrets. The functions that take C strings go through the depth-limited
 * parser and turn a parse failure into a short description, so logging a bad text does not raise a
 * parse error of its own. Neither description quotes the text, because secrets can only be located
 * once it has been parsed.
 */
#include "configuration/base/JsonTextSafety.h"

#include "configuration/base/WireText.h"

#include <array>
#include <cstring>

namespace ConfigurationObjects
{
    namespace
    {
        constexpr const char* REDACTED = "<redacted>";

        // Depth-first search that stops at the first hit; `found` is written only there, and the
        // true result unwinds the recursion. A bad name in the first element of rtpMap gives
        // "rtpMap[0].name".
        bool findInvalid(const Json& value, const std::string& path, std::string& found)
        {
            switch (value.type())
            {
            case Json::value_t::string:
                if (!isWellFormedUtf8(value.get_ref<const Json::string_t&>()))
                {
                    found = path;
                    return true;
                }
                return false;
            case Json::value_t::object:
                for (const auto& [key, member] : value.items())
                {
                    const std::string memberPath = path.empty() ? key : path + "." + key;
                    // The key is tested before its value. A bad one is reported as "(key)" below
                    // its parent, since quoting it would make the path itself ill-formed.
                    if (!isWellFormedUtf8(key))
                    {
                        found = path.empty() ? std::string("(key)") : path + ".(key)";
                        return true;
                    }
                    if (findInvalid(member, memberPath, found))
                    {
                        return true;
                    }
                }
                return false;
            case Json::value_t::array:
            {
                size_t index = 0;
                for (const auto& element : value)
                {
                    if (findInvalid(element, path + "[" + std::to_string(index) + "]", found))
                    {
                        return true;
                    }
                    ++index;
                }
                return false;
            }
            default: return false;
            }
        }

        // Compares contents exactly, case included; the caller applies it to object keys at each
        // depth.
        bool isSecretKey(const std::string& key)
        {
            static constexpr std::array<const char*, 6> secretKeys = {
                "key", "certStorePasswordHex", "cryptoPassword", "apiKey", "certificateKey", "digestKey"};
            for (const char* secret : secretKeys)
            {
                if (key == secret)
                {
                    return true;
                }
            }
            return false;
        }

        void redactInPlace(Json& value)
        {
            if (value.is_string())
            {
                // The marker may sit anywhere in the string and under any key; the whole string is
                // replaced, not just the block.
                if (value.get_ref<const Json::string_t&>().find("PRIVATE KEY") != std::string::npos)
                {
                    value = REDACTED;
                }
            }
            else if (value.is_object())
            {
                for (auto& [key, member] : value.items())
                {
                    // An empty secret is left as it is, so the output still tells an unset
                    // password from a set one.
                    if (isSecretKey(key) && member.is_string() && !member.get_ref<const Json::string_t&>().empty())
                    {
                        member = REDACTED;
                    }
                    else
                    {
                        redactInPlace(member);
                    }
                }
            }
            else if (value.is_array())
            {
                for (auto& element : value)
                {
                    redactInPlace(element);
                }
            }
        }
    }

    std::string findInvalidUtf8Field(const Json& value)
    {
        std::string found;
        findInvalid(value, std::string(), found);
        return found;
    }

    std::string redactSecrets(const char* jsonText)
    {
        if (jsonText == nullptr)
        {
            return std::string();
        }
        try
        {
            Json parsed = parseJson(jsonText);
            redactInPlace(parsed);
            // Printed on one line whatever the layout of the input. The replace handler puts
            // U+FFFD for ill-formed bytes, where the default handler would throw.
            return parsed.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
        catch (...)
        {
            return "<unparsable text of " + std::to_string(std::strlen(jsonText)) + " bytes>";
        }
    }

    std::string describeUnparsableJson(const char* jsonText)
    {
        if (jsonText == nullptr)
        {
            return "no text";
        }
        const std::string length = std::to_string(std::strlen(jsonText));
        try
        {
            const Json parsed = parseJson(jsonText);
            // Reached when the text is valid JSON and the trouble lies elsewhere; the type name
            // tells, for instance, an array from an object.
            return "length " + length + ", parses as " + parsed.type_name();
        }
        catch (const Json::parse_error& e)
        {
            // The parser's message quotes the last token read; cut it, it may be a secret.
            std::string message = e.what();
            const auto quoted = message.find("; last read:");
            if (quoted != std::string::npos)
            {
                message.resize(quoted);
            }
            // The byte offset counts from 1 and also points at the offending bracket when the text
            // was refused for its depth.
            return "length " + length + ", error at byte " + std::to_string(e.byte) + ": " + message;
        }
        catch (const std::exception& e)
        {
            return "length " + length + ": " + e.what();
        }
    }
}
