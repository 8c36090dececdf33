/*
 * Parses by writing a terminator over each delimiter, so the pointers handed back last only as
 * long as the caller's buffer. Fragment and query come off the end first, then scheme, path,
 * credentials and port are cut away, and what remains is the host. A failed parse can leave the
 * text already cut and the struct partly filled.
 */
#include "shared/discovery/UrlParser.h"

#include <cstring>

namespace
{
    // Cuts the text at the first `separator` and returns what followed it, or null.
    char* cutAt(char* text, char separator)
    {
        char* at = std::strchr(text, separator);
        if (at == nullptr)
            return nullptr;
        *at = '\0';
        return at + 1;
    }

    // A whole decimal number up to 65535, else 0.
    int strictPort(const char* text)
    {
        int value = 0;
        for (const char* p = text; *p != '\0'; ++p)
        {
            if (*p < '0' || *p > '9')
                return 0;
            value = value * 10 + (*p - '0');
            if (value > 65535)
                return 0;
        }
        return value;
    }

    // The value of the leading digits, kept below 65536.
    int leadingDigits(const char* text)
    {
        int value = 0;
        for (const char* p = text; *p >= '0' && *p <= '9'; ++p)
        {
            value = value * 10 + (*p - '0');
            if (value > 65535)
                return 0;
        }
        return value;
    }
}

int yuarel_parse(yuarel* url, char* text)
{
    if (url == nullptr || text == nullptr)
        return -1;
    std::memset(url, 0, sizeof(*url));

    // The fragment goes first because a "?" behind "#" belongs to it: "/a#b?c" has the fragment
    // "b?c" and no query.
    url->fragment = cutAt(text, '#');
    url->query = cutAt(text, '?');

    if (*text == '/')
    {
        url->path = text + 1;
        return 0;
    }

    char* colon = std::strchr(text, ':');
    if (colon == nullptr || colon == text || std::strncmp(colon, "://", 3) != 0)
        return -1;
    *colon = '\0';
    url->scheme = text;
    char* host = colon + 3;
    if (*host == '\0')
        return -1;

    // Cut before the searches for "@" and ":", so that neither character in a path is taken for
    // credentials or a port.
    url->path = cutAt(host, '/');

    if (char* at = std::strchr(host, '@'); at != nullptr)
    {
        *at = '\0';
        char* separator = std::strchr(host, ':');
        if (separator == nullptr)
            return -1;
        *separator = '\0';
        url->username = host;
        url->password = separator + 1;
        host = at + 1;
        if (*host == '\0')
            return -1;
    }

    if (char* port = cutAt(host, ':'); port != nullptr)
    {
        if (*port == '\0')
            return -1;
        url->port = url->path == nullptr ? strictPort(port) : leadingDigits(port);
    }
    url->host = host;
    return *host != '\0' ? 0 : -1;
}
