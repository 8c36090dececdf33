/*
 * Splits an HTTP response head or a bare header block into pointers and lengths within the
 * caller's buffer. findLine cuts off one line at a time, parseStatusLine checks the first line of
 * a response, and parseHeaderLines passes the others to parseHeaderLine until it meets the empty
 * line. No state is kept between calls, so after an incomplete result the caller repeats the call
 * with the longer buffer from its start.
 */
#include "shared/discovery/HttpParser.h"

#include <cstring>

namespace
{
    constexpr int kMalformed = -1;
    constexpr int kIncomplete = -2;

    bool isTokenChar(unsigned char c)
    {
        if (c <= 0x20 || c >= 0x7F)
            return false;
        return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
    }

    // Bytes from 0x80 up pass, so values may hold non-ASCII text; control characters other than
    // tab do not.
    bool isValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

    // One line from `at`: its end (before CR LF or LF) and where the next line starts.
    // kIncomplete when the buffer ends first, kMalformed for a CR not followed by LF.
    int findLine(const char* at, const char* end, const char** lineEnd, const char** next)
    {
        for (const char* p = at; p < end; ++p)
        {
            if (*p == '\n')
            {
                *lineEnd = p;
                *next = p + 1;
                return 0;
            }
            if (*p == '\r')
            {
                // The byte after this CR has not arrived yet, so the line can be neither accepted
                // nor refused.
                if (p + 1 == end)
                    return kIncomplete;
                if (p[1] != '\n')
                    return kMalformed;
                *lineEnd = p;
                *next = p + 2;
                return 0;
            }
        }
        return kIncomplete;
    }

    int parseHeaderLine(const char* line, const char* lineEnd, phr_header& header)
    {
        const char* p = line;
        // Reading the first byte is valid because parseHeaderLines handles empty lines itself. A
        // leading blank marks a continuation, whose text is kept as a value without a name.
        if (*p == ' ' || *p == '\t')
        {
            header.name = nullptr;
            header.name_len = 0;
        }
        else
        {
            while (p < lineEnd && *p != ':')
            {
                if (!isTokenChar(static_cast<unsigned char>(*p)))
                    return kMalformed;
                ++p;
            }
            // Refuses an empty name and a line without a colon. A blank before the colon has
            // already failed as a non-token character.
            if (p == line || p == lineEnd)
                return kMalformed;
            header.name = line;
            header.name_len = static_cast<size_t>(p - line);
            ++p;
        }
        while (p < lineEnd && (*p == ' ' || *p == '\t'))
            ++p;
        const char* valueEnd = lineEnd;
        // Trims from the back but never past p, so a value of blanks alone gets length 0. "Host: a
        // " gives name_len 4 and value_len 1.
        while (valueEnd > p && (valueEnd[-1] == ' ' || valueEnd[-1] == '\t'))
            --valueEnd;
        for (const char* q = p; q < valueEnd; ++q)
        {
            if (!isValueChar(static_cast<unsigned char>(*q)))
                return kMalformed;
        }
        header.value = p;
        header.value_len = static_cast<size_t>(valueEnd - p);
        return 0;
    }

    int parseHeaderLines(const char* buf, const char* at, const char* end, phr_header* headers, size_t* num_headers)
    {
        // num_headers carries the capacity in and the count out, so the capacity has to be saved
        // before the reset.
        const size_t capacity = *num_headers;
        *num_headers = 0;
        while (true)
        {
            const char* lineEnd = nullptr;
            const char* next = nullptr;
            if (const int found = findLine(at, end, &lineEnd, &next); found != 0)
                return found;
            // Tested before the capacity, so a block that exactly fills the array still succeeds.
            // The length is counted from buf and therefore includes the status line of a response.
            if (lineEnd == at)
                return static_cast<int>(next - buf);
            if (*num_headers == capacity)
                return kMalformed;
            if (parseHeaderLine(at, lineEnd, headers[*num_headers]) != 0)
                return kMalformed;
            ++*num_headers;
            at = next;
        }
    }

    bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // "HTTP/1.x SSS[ reason]"; a prefix of it in an unfinished line is kIncomplete.
    int parseStatusLine(const char* line, const char* lineEnd, bool complete, int* minor_version, int* status,
                        const char** msg, size_t* msg_len)
    {
        static constexpr char kPrefix[] = "HTTP/1.";
        const size_t length = static_cast<size_t>(lineEnd - line);
        const size_t prefixLength = sizeof(kPrefix) - 1;
        // Compares only the bytes present: "HTT" may still become a status line, while "HTX" is
        // refused at once without waiting for more.
        if (std::memcmp(line, kPrefix, length < prefixLength ? length : prefixLength) != 0)
            return kMalformed;
        if (!complete)
            return kIncomplete;
        const char* p = line + prefixLength;
        if (p >= lineEnd || !isDigit(*p))
            return kMalformed;
        *minor_version = *p++ - '0';
        if (p >= lineEnd || *p != ' ')
            return kMalformed;
        while (p < lineEnd && *p == ' ')
            ++p;
        // "HTTP/1.1 200 OK" gives minor version 1, status 200 and a message of length 2. In
        // "HTTP/1.1 2000" the fourth digit is not a space, so the line is malformed.
        if (lineEnd - p < 3 || !isDigit(p[0]) || !isDigit(p[1]) || !isDigit(p[2]))
            return kMalformed;
        *status = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
        p += 3;
        if (p < lineEnd && *p != ' ')
            return kMalformed;
        if (p < lineEnd)
            ++p;
        *msg = p;
        *msg_len = static_cast<size_t>(lineEnd - p);
        return 0;
    }
}

int phr_parse_response(const char* buf, size_t len, int* minor_version, int* status, const char** msg, size_t* msg_len,
                       phr_header* headers, size_t* num_headers, size_t)
{
    const char* end = buf + len;
    const char* lineEnd = nullptr;
    const char* next = nullptr;
    const int found = findLine(buf, end, &lineEnd, &next);
    if (found == kMalformed)
    {
        *num_headers = 0;
        return kMalformed;
    }
    // An unfinished first line is checked up to the end of the buffer, so a peer that does not
    // speak HTTP is refused before it ever sends a line end.
    const int statusLine =
        parseStatusLine(buf, found == 0 ? lineEnd : end, found == 0, minor_version, status, msg, msg_len);
    if (statusLine != 0)
    {
        *num_headers = 0;
        return statusLine;
    }
    return parseHeaderLines(buf, next, end, headers, num_headers);
}

int phr_parse_headers(const char* buf, size_t len, phr_header* headers, size_t* num_headers, size_t)
{
    return parseHeaderLines(buf, buf, buf + len, headers, num_headers);
}
