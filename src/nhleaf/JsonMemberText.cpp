/*
 * Finds one top-level member by walking the document's characters, without building a tree of
 * values. jsonMemberText goes from key to value to comma, while pastString and pastValue return
 * the index just past what they skip, or the document's size when the text ends first. The result
 * is a view into the caller's document and is valid only as long as that text.
 */
#include "nhleaf/JsonMemberText.h"

#include <nlohmann/json.hpp>

namespace
{
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

    bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    size_t skipSpace(std::string_view text, size_t at)
    {
        while (at < text.size() && isSpace(text[at]))
            ++at;
        return at;
    }

    // Past the string whose opening quote is at `at`.
    size_t pastString(std::string_view text, size_t at)
    {
        for (++at; at < text.size(); ++at)
        {
            // The character after a backslash is skipped unseen, so the inner quote of `"a\"b"`
            // does not end the string.
            if (text[at] == '\\')
                ++at;
            else if (text[at] == '"')
                return at + 1;
        }
        return text.size();
    }

    // Past the value that starts at `at`.
    size_t pastValue(std::string_view text, size_t at)
    {
        if (at >= text.size())
            return at;
        if (text[at] == '"')
            return pastString(text, at);
        if (text[at] == '{' || text[at] == '[')
        {
            // One counter serves both bracket kinds, which is enough because they pair up in a
            // document that parsed.
            size_t depth = 0;
            while (at < text.size())
            {
                const char c = text[at];
                // Strings are skipped whole, so a bracket inside one does not change the depth.
                if (c == '"')
                {
                    at = pastString(text, at);
                    continue;
                }
                if (c == '{' || c == '[')
                    ++depth;
                else if ((c == '}' || c == ']') && --depth == 0)
                    return at + 1;
                ++at;
            }
            return at;
        }
        while (at < text.size() && !isSpace(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']')
            ++at;
        return at;
    }

    bool keyIs(std::string_view quoted, std::string_view key)
    {
        if (quoted.size() < 2)
            return false;
        if (quoted.find('\\') == std::string_view::npos)
            return quoted.substr(1, quoted.size() - 2) == key;
        const nlohmann::json unescaped = nlohmann::json::parse(quoted, nullptr, false);
        return unescaped.is_string() && unescaped.get_ref<const std::string&>() == key;
    }
}

std::string_view jsonMemberText(std::string_view document, std::string_view key)
{
    // nlohmann's parser skips a byte order mark, so a document that parsed may begin with one.
    size_t at = skipSpace(document, document.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0);
    if (at >= document.size() || document[at] != '{')
        return {};
    std::string_view found;
    at = skipSpace(document, at + 1);
    while (at < document.size() && document[at] == '"')
    {
        const size_t keyEnd = pastString(document, at);
        const std::string_view quoted = document.substr(at, keyEnd - at);
        at = skipSpace(document, keyEnd);
        if (at >= document.size() || document[at] != ':')
            return {};
        at = skipSpace(document, at + 1);
        const size_t valueEnd = pastValue(document, at);
        // The walk goes on after a match, so a later duplicate replaces it.
        if (keyIs(quoted, key))
            found = document.substr(at, valueEnd - at);
        at = skipSpace(document, valueEnd);
        if (at >= document.size() || document[at] != ',')
            break;
        at = skipSpace(document, at + 1);
    }
    return found;
}
