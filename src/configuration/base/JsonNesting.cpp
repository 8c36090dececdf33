/*
 * Measures bracket depth on the raw text before the JSON library sees it, so refusing a text takes
 * one linear pass and builds no value. Both parse functions scan first and differ in the outcome:
 * one throws, the other returns a discarded value. The scan checks no grammar; mismatched or
 * unclosed brackets are left to the parser.
 */
#include "configuration/base/JsonNesting.h"

#include <string>

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    namespace
    {
        // Offset of the bracket that opens a level beyond the limit; npos when there is none.
        size_t firstTooDeep(std::string_view text)
        {
            size_t depth = 0;
            bool inString = false;
            // An escaped quote does not end the string: in "a\"[" the bracket is still text and
            // adds no depth.
            bool escaped = false;
            for (size_t i = 0; i < text.size(); ++i)
            {
                const char c = text[i];
                if (inString)
                {
                    if (escaped)
                        escaped = false;
                    else if (c == '\\')
                        escaped = true;
                    else if (c == '"')
                        inString = false;
                }
                else if (c == '"')
                {
                    inString = true;
                }
                else if (c == '[' || c == '{')
                {
                    if (++depth > kMaxJsonNesting)
                        return i;
                }
                else if ((c == ']' || c == '}') && depth > 0)
                {
                    // The depth test above keeps a stray closing bracket from wrapping the
                    // unsigned counter below zero.
                    --depth;
                }
            }
            return std::string_view::npos;
        }
    }

    bool jsonNestingWithinLimit(std::string_view text) { return firstTooDeep(text) == std::string_view::npos; }

    Json parseJson(std::string_view text)
    {
        const size_t tooDeep = firstTooDeep(text);
        if (tooDeep != std::string_view::npos)
        {
            // The library counts error bytes from 1, hence the added one.
            throw Json::parse_error::create(
                101, tooDeep + 1, "nested deeper than " + std::to_string(kMaxJsonNesting) + " levels", nullptr);
        }
        return Json::parse(text.begin(), text.end(), nullptr, true, false);
    }

    Json parseJsonOrDiscarded(std::string_view text)
    {
        if (!jsonNestingWithinLimit(text))
            return Json(Json::value_t::discarded);
        return Json::parse(text.begin(), text.end(), nullptr, false, false);
    }
}
