/*
 * Parses and produces the text side of HTTP and WebSocket: URLs, requests, responses, Base64 and
 * the upgrade handshake. Two readers share lineAt for cutting lines: the lenient one copies words,
 * headers and body into HttpRequest or HttpResponse and passes over header lines without a colon,
 * while the strict one behind the phr_ functions rejects malformed input and fills headers with
 * pointers into the caller's buffer. The handshake checks rely on the lower-case header names that
 * the lenient reader stores. yuarel_parse also points into its input, which it cuts with zero
 * bytes, so these inputs must outlive the results.
 */
#include "shared/util/UtilsHttp.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "shared/crypto/Crypto.h"

namespace Utils
{

    namespace
    {

        constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // RFC 6455 fixes this GUID for the accept value.
        constexpr char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        constexpr char kLineSpace[] = " \t\r\n";

        // The cast matters: passing a negative char other than EOF to isspace or tolower is
        // undefined.
        bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

        std::string lowerCase(std::string text)
        {
            for (char& c : text)
            {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            return text;
        }

        bool equalsIgnoringCase(const std::string& a, const char* b) { return lowerCase(a) == lowerCase(b); }

        // The white-space separated word at pos, which moves past it.
        std::string readWord(const std::string& line, size_t& pos)
        {
            while (pos < line.size() && isSpace(line[pos]))
            {
                ++pos;
            }
            const size_t start = pos;
            while (pos < line.size() && !isSpace(line[pos]))
            {
                ++pos;
            }
            return line.substr(start, pos - start);
        }

        std::string restOfLine(const std::string& line, size_t pos)
        {
            const size_t start = line.find_first_not_of(kLineSpace, pos);
            return start == std::string::npos ? std::string() : line.substr(start);
        }

        // A decimal number at pos (after white space, with an optional sign); false when there is
        // none or it does not fit an int.
        bool readInt(const std::string& line, size_t& pos, int& value)
        {
            while (pos < line.size() && isSpace(line[pos]))
            {
                ++pos;
            }
            // from_chars takes a minus sign but neither white space nor a plus sign, so both are
            // passed over by hand.
            size_t start = pos;
            if (start < line.size() && line[start] == '+')
            {
                ++start;
            }
            const char* end = line.data() + line.size();
            const auto result = std::from_chars(line.data() + start, end, value);
            if (result.ec != std::errc())
            {
                // from_chars leaves value alone on failure, so it is set to 0 here; pos has then
                // moved past the white space only.
                value = 0;
                return false;
            }
            pos = static_cast<size_t>(result.ptr - line.data());
            return true;
        }

        // One line of a message: [begin, end) is its text without the line feed and without one
        // carriage return before it; next is where the following line starts. A text that ends
        // before a line feed gives its rest as an unterminated line.
        struct Line
        {
            const char* begin;
            const char* end;
            const char* next;
            bool terminated;
        };

        Line lineAt(const char* at, const char* textEnd)
        {
            if (at == textEnd)
            {
                return Line{at, at, at, false};
            }
            const auto* feed = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(textEnd - at)));
            // For "ab\r\ncd" the first line has the text "ab" and next at "c"; the second is "cd",
            // unterminated, with next at the end of the text. Only one carriage return goes, so
            // "ab\r\r\n" keeps the first.
            Line line{at, feed != nullptr ? feed : textEnd, feed != nullptr ? feed + 1 : textEnd, feed != nullptr};
            if (line.end > line.begin && line.end[-1] == '\r')
            {
                --line.end;
            }
            return line;
        }

        bool isBlank(const Line& line) { return line.begin == line.end; }

        // [begin, end) without the given characters at either side.
        void trimSpan(const char*& begin, const char*& end, const char* characters)
        {
            while (begin < end && std::strchr(characters, *begin) != nullptr)
            {
                ++begin;
            }
            while (end > begin && std::strchr(characters, end[-1]) != nullptr)
            {
                --end;
            }
        }

        // A header line split at its first colon: the name before it, the value after it without
        // the given blanks around it. False without a colon.
        struct HeaderLine
        {
            const char* nameEnd;
            const char* valueBegin;
            const char* valueEnd;
        };

        bool splitHeaderLine(const Line& line, const char* blanks, HeaderLine& out)
        {
            // The search stays within the line's bounds, as the text need not end in a zero byte.
            // The first colon counts, so "Host: a:80" gives the value "a:80".
            const auto* colon =
                static_cast<const char*>(std::memchr(line.begin, ':', static_cast<size_t>(line.end - line.begin)));
            if (colon == nullptr)
            {
                return false;
            }
            out.nameEnd = colon;
            out.valueBegin = colon + 1;
            out.valueEnd = line.end;
            trimSpan(out.valueBegin, out.valueEnd, blanks);
            return true;
        }

        // Header lines up to the blank line, then the body after it.
        void readHeadersAndBody(const char* at, const char* end, HttpHeaders& headers, std::string& body)
        {
            while (at < end)
            {
                const Line line = lineAt(at, end);
                at = line.next;
                if (isBlank(line))
                {
                    if (at < end && *at == '\r')
                    {
                        ++at;
                    }
                    if (at < end && *at == '\n')
                    {
                        ++at;
                    }
                    body.assign(at, end);
                    return;
                }
                HeaderLine split{};
                if (!splitHeaderLine(line, kLineSpace, split))
                {
                    continue;
                }
                const char* nameBegin = line.begin;
                const char* nameEnd = split.nameEnd;
                trimSpan(nameBegin, nameEnd, kLineSpace);
                // Names go in as lower case, so a lookup such as headerValue("upgrade") finds the
                // header however it was spelled. A repeated name replaces the earlier value.
                headers[lowerCase(std::string(nameBegin, nameEnd))] = std::string(split.valueBegin, split.valueEnd);
            }
        }

        // The first line with its carriage return, if any, kept; where the next line starts.
        std::string firstLine(const std::string& text, const char*& next)
        {
            const Line line = lineAt(text.data(), text.data() + text.size());
            next = line.next;
            return std::string(line.begin, line.terminated ? line.next - 1 : line.next);
        }

        // What the strict readers return beside a length.
        constexpr int kMalformed = -1;
        // Both are negative, so they cannot be mistaken for a byte count: kMalformed means more
        // input will not help, kIncomplete that the call may succeed once more bytes have arrived.
        constexpr int kIncomplete = -2;

        bool isTokenChar(unsigned char c)
        {
            // The range check also keeps a zero byte away from strchr, which would find it as the
            // end of the list.
            return c > 0x20 && c < 0x7F && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
        }

        bool isValueText(const char* begin, const char* end)
        {
            // Bytes from 0x80 up are accepted and control characters other than the tab are not;
            // an empty value passes.
            return std::all_of(begin, end, [](char c) {
                const auto byte = static_cast<unsigned char>(c);
                return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
            });
        }

        bool isDigit(char c) { return c >= '0' && c <= '9'; }

        // A name of token characters, a colon and a value; a line starting with a blank continues
        // the previous header and has no name.
        bool readStrictHeader(const Line& line, phr_header& header)
        {
            const char* valueBegin = nullptr;
            const char* valueEnd = line.end;
            // The caller has ruled out a blank line, so there is a first character to look at. A
            // continuation is reported with a null name, and joining it to the previous header is
            // left to the user of the array.
            if (*line.begin == ' ' || *line.begin == '\t')
            {
                header.name = nullptr;
                header.name_len = 0;
                valueBegin = line.begin;
                trimSpan(valueBegin, valueEnd, " \t");
            }
            else
            {
                HeaderLine split{};
                // The name must touch its colon: in "Host : a" the space is no token character, so
                // the line is rejected, as is one that starts with the colon.
                if (!splitHeaderLine(line, " \t", split) || split.nameEnd == line.begin ||
                    !std::all_of(line.begin, split.nameEnd,
                                 [](char c) { return isTokenChar(static_cast<unsigned char>(c)); }))
                {
                    return false;
                }
                header.name = line.begin;
                header.name_len = static_cast<size_t>(split.nameEnd - line.begin);
                valueBegin = split.valueBegin;
                valueEnd = split.valueEnd;
            }
            if (!isValueText(valueBegin, valueEnd))
            {
                return false;
            }
            header.value = valueBegin;
            header.value_len = static_cast<size_t>(valueEnd - valueBegin);
            return true;
        }

        // count is the capacity on entry and the number of headers read on return. The result is
        // measured from buf, not from at, so it includes a status line read before: "A: b\r\n\r\n"
        // alone gives 8 and one header.
        int readStrictHeaders(const char* buf, const char* at, const char* end, phr_header* headers, size_t* count)
        {
            const size_t capacity = *count;
            *count = 0;
            while (true)
            {
                const Line line = lineAt(at, end);
                // Tested before isBlank, because the end of the input, or a lone carriage return
                // there, also looks blank.
                if (!line.terminated)
                {
                    return kIncomplete;
                }
                if (isBlank(line))
                {
                    return static_cast<int>(line.next - buf);
                }
                // The blank line is tested first, so a message with exactly as many headers as
                // there is room for still succeeds; one more is reported as malformed.
                if (*count == capacity || !readStrictHeader(line, headers[*count]))
                {
                    return kMalformed;
                }
                ++*count;
                at = line.next;
            }
        }

        // "HTTP/1.x SSS[ reason]"; a prefix of it in an unterminated line needs more bytes.
        int readStatusLine(const Line& line, int* minorVersion, int* status, const char** message,
                           size_t* messageLength)
        {
            static constexpr char kPrefix[] = "HTTP/1.";
            constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
            // lineAt strips a carriage return even at the end of an unterminated line; going up to
            // next brings it back, so "HT\r" is malformed while "HT" may still grow into the
            // prefix.
            const char* lineEnd = line.terminated ? line.end : line.next;
            const size_t length = static_cast<size_t>(lineEnd - line.begin);
            // Compares only as much as has come, up to the 7 characters of the prefix, so wrong
            // input is refused without waiting for the line feed. Empty input passes and ends as
            // incomplete.
            if (length > 0 && std::memcmp(line.begin, kPrefix, std::min(length, kPrefixLength)) != 0)
            {
                return kMalformed;
            }
            if (!line.terminated)
            {
                return kIncomplete;
            }
            const char* p = line.begin + kPrefixLength;
            if (p >= lineEnd || !isDigit(*p))
            {
                return kMalformed;
            }
            *minorVersion = *p++ - '0';
            if (p >= lineEnd || *p != ' ')
            {
                return kMalformed;
            }
            while (p < lineEnd && *p == ' ')
            {
                ++p;
            }
            // The length is checked before the digits are read, which keeps p[0] to p[2] inside
            // the line.
            if (lineEnd - p < 3 || !isDigit(p[0]) || !isDigit(p[1]) || !isDigit(p[2]))
            {
                return kMalformed;
            }
            *status = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
            p += 3;
            // The reason may be missing altogether; otherwise exactly one space is taken, so "200
            // OK" gives "OK", "200" gives an empty message and "2000" is malformed.
            if (p < lineEnd && *(p++) != ' ')
            {
                return kMalformed;
            }
            if (!isValueText(p, lineEnd))
            {
                return kMalformed;
            }
            *message = p;
            *messageLength = static_cast<size_t>(lineEnd - p);
            return 0;
        }

        // Cuts the text at the first separator and returns what followed it, or null.
        char* cutAt(char* text, char separator)
        {
            char* at = std::strchr(text, separator);
            if (at == nullptr)
            {
                return nullptr;
            }
            *at = '\0';
            return at + 1;
        }

        std::string headerOf(const HttpHeaders& headers, const char* name)
        {
            const auto found = headers.find(name != nullptr ? name : "");
            return found == headers.end() ? std::string() : found->second;
        }

        // The value of the decimal digits at text, 0 above 65535; when `whole`, 0 also when no digit
        // comes or anything but digits follows up to end.
        int portOf(const char* text, const char* end, bool whole)
        {
            // The limit is tested after each digit, so value is at most 655359 and a long run of
            // digits cannot overflow the int.
            int value = 0;
            const char* at = text;
            for (; at < end && *at >= '0' && *at <= '9'; ++at)
            {
                value = value * 10 + (*at - '0');
                if (value > 65535)
                {
                    return 0;
                }
            }
            // The conditional applies to the whole "&&" expression, so without `whole` the leading
            // digits count: "80x" gives 80, but 0 when the entire text must be a number.
            return whole && (at == text || at != end) ? 0 : value;
        }

        int base64Value(char c)
        {
            // strchr would find a zero byte at the end of the alphabet and give it the value 64,
            // so it is kept out. The position is the value: "A" is 0 and "/" is 63.
            const char* found = c != '\0' ? std::strchr(kBase64Alphabet, c) : nullptr;
            return found == nullptr ? -1 : static_cast<int>(found - kBase64Alphabet);
        }

    }

    int getProtocolFromString(const std::string& text)
    {
        if (text == "tcp")
        {
            return 0;
        }
        if (text == "wss")
        {
            return 1;
        }
        if (text == "quic")
        {
            return 2;
        }
        return -1;
    }

    void parseUrl(const std::string& url, std::string& protocol, std::string& host, int& port, std::string& path)
    {
        protocol.clear();
        host.clear();
        path.clear();
        port = 0;

        std::string rest = url;
        const size_t scheme = url.find("://");
        if (url.size() > 2 && scheme != std::string::npos)
        {
            protocol = url.substr(0, scheme);
            rest = url.substr(scheme + 3);
        }
        std::string hostPart = rest;
        const size_t slash = rest.find('/');
        if (slash != std::string::npos)
        {
            path = rest.substr(slash);
            hostPart = rest.substr(0, slash);
        }
        const size_t colon = hostPart.find(':');
        if (colon == std::string::npos)
        {
            host = hostPart;
            return;
        }
        host = hostPart.substr(0, colon);
        std::string portText = hostPart.substr(colon + 1);
        const size_t digits = portText.find_first_not_of(" \t\n\v\f\r");
        portText = digits == std::string::npos ? std::string() : portText.substr(digits);
        if (!portText.empty() && portText.front() == '+')
        {
            portText.erase(0, 1);
        }
        // The rest of the text must be digits, so "80x", an empty port and a value above 65535
        // give 0, the same as a missing port.
        port = portOf(portText.data(), portText.data() + portText.size(), true);
    }

    std::string base64Encode(const uint8_t* data, size_t length)
    {
        std::string text;
        if (data == nullptr)
        {
            return text;
        }
        text.reserve((length + 2) / 3 * 4);
        // Three bytes become four characters of six bits each, and missing bytes count as zero
        // bits with "=" in their place: the single byte 0x4D gives the group 0x4D0000, the indexes
        // 19 and 16, and so "TQ==".
        for (size_t i = 0; i < length; i += 3)
        {
            const size_t count = std::min<size_t>(3, length - i);
            uint32_t group = static_cast<uint32_t>(data[i]) << 16;
            group |= count > 1 ? static_cast<uint32_t>(data[i + 1]) << 8 : 0;
            group |= count > 2 ? static_cast<uint32_t>(data[i + 2]) : 0;
            text += kBase64Alphabet[(group >> 18) & 0x3F];
            text += kBase64Alphabet[(group >> 12) & 0x3F];
            text += count > 1 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
            text += count > 2 ? kBase64Alphabet[group & 0x3F] : '=';
        }
        return text;
    }

    // White space is dropped first, so text broken into lines decodes too. The length must then be
    // a multiple of four, padding included, and empty text succeeds with no bytes. On false, out
    // may hold the groups decoded before the bad one.
    bool base64Decode(const std::string& text, std::vector<uint8_t>& out)
    {
        out.clear();
        std::string compact;
        compact.reserve(text.size());
        for (char c : text)
        {
            if (!isSpace(c))
            {
                compact += c;
            }
        }
        if (compact.size() % 4 != 0)
        {
            return false;
        }
        out.reserve(compact.size() / 4 * 3);
        for (size_t i = 0; i < compact.size(); i += 4)
        {
            const bool last = i + 4 == compact.size();
            const char* g = compact.data() + i;
            const bool pad3 = g[2] == '=';
            const bool pad4 = g[3] == '=';
            if ((pad3 || pad4) && !last)
            {
                return false;
            }
            if (pad3 && !pad4)
            {
                return false;
            }
            // Padded places count as 0; an "=" in the first two places gets -1 from base64Value
            // and fails below.
            int values[4] = {base64Value(g[0]), base64Value(g[1]), pad3 ? 0 : base64Value(g[2]),
                             pad4 ? 0 : base64Value(g[3])};
            for (int value : values)
            {
                if (value < 0)
                {
                    return false;
                }
            }
            // For "TQ==" the values 19, 16, 0 and 0 give 0x4D0000, and only its top byte 0x4D is
            // kept: each "=" leaves out one byte.
            const uint32_t group =
                static_cast<uint32_t>(values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3]);
            out.push_back(static_cast<uint8_t>(group >> 16));
            if (!pad3)
            {
                out.push_back(static_cast<uint8_t>(group >> 8));
            }
            if (!pad4)
            {
                out.push_back(static_cast<uint8_t>(group));
            }
        }
        return true;
    }

    bool base64Decode(const std::string& text, std::string& out)
    {
        // Decoding into a separate buffer keeps partial results out of `out` and lets it be the
        // same object as `text`.
        std::vector<uint8_t> bytes;
        if (!base64Decode(text, bytes))
        {
            out.clear();
            return false;
        }
        out.assign(bytes.begin(), bytes.end());
        return true;
    }

    // Flips each bit in place, so a second call with the same length restores the data. The null
    // test in the loop condition makes null data a no-op.
    void transformWebsocketData(uint8_t* data, size_t length)
    {
        for (size_t i = 0; data != nullptr && i < length; ++i)
        {
            data[i] = static_cast<uint8_t>(~data[i]);
        }
    }

    // The digest of key and GUID is encoded as raw bytes, not as hex digits: 20 bytes give 28
    // characters, the last of them "=".
    std::string webSocketAcceptFor(const std::string& key)
    {
        const std::string material = key + kWebSocketGuid;
        uint8_t digest[20] = {};
        Crypto::generateSHA1(reinterpret_cast<const uint8_t*>(material.data()), material.size(), digest);
        return base64Encode(digest, sizeof(digest));
    }

    // Gives the index just after the blank line: 18 for "GET / HTTP/1.1\r\n\r\n". The first line
    // is not tested, so a text that opens with a blank line does not count as ended there. npos
    // means that no complete blank line has come yet.
    size_t findEndOfHeaders(const std::string& text)
    {
        const char* end = text.data() + text.size();
        Line line = lineAt(text.data(), end);
        while (line.terminated && line.next < end)
        {
            line = lineAt(line.next, end);
            if (line.terminated && isBlank(line))
            {
                return static_cast<size_t>(line.next - text.data());
            }
        }
        return std::string::npos;
    }

    HttpResponse HttpResponse::parseHttpResponse(const std::string& text)
    {
        HttpResponse response;
        if (text.empty())
        {
            return response;
        }
        const char* next = nullptr;
        const std::string line = firstLine(text, next);
        size_t pos = 0;
        response.httpVersion = readWord(line, pos);
        // A status that is no number leaves statusText unset, and the headers are read all the
        // same.
        if (readInt(line, pos, response.statusCode))
        {
            response.statusText = restOfLine(line, pos);
        }
        readHeadersAndBody(next, text.data() + text.size(), response.headers, response.body);
        return response;
    }

    std::string HttpResponse::headerValue(const char* name) const { return headerOf(headers, name); }

    bool HttpResponse::isWebSocketUpgradeResponse(const char* key, std::string& error) const
    {
        error.clear();
        if (!equalsIgnoringCase(headerValue("upgrade"), "websocket"))
        {
            error = "missing or invalid Upgrade header";
            return false;
        }
        if (!equalsIgnoringCase(headerValue("connection"), "upgrade"))
        {
            error = "missing or invalid Connection header";
            return false;
        }
        // The server shows that it read this key by returning its accept value; the comparison is
        // exact, as Base64 distinguishes upper and lower case.
        const std::string expected = webSocketAcceptFor(key != nullptr ? key : "");
        const std::string accept = headerValue("sec-websocket-accept");
        if (accept.empty() || accept != expected)
        {
            error = "invalid WebSocket-Accept header\nExpected: " + expected + "\nGot: " + accept;
            return false;
        }
        return true;
    }

    HttpRequest HttpRequest::parseHttpRequest(const std::string& text)
    {
        HttpRequest request;
        if (text.empty())
        {
            return request;
        }
        const char* next = nullptr;
        const std::string line = firstLine(text, next);
        size_t pos = 0;
        request.method = readWord(line, pos);
        request.uri = readWord(line, pos);
        request.httpVersion = restOfLine(line, pos);
        readHeadersAndBody(next, text.data() + text.size(), request.headers, request.body);
        return request;
    }

    bool HttpRequest::hasHeader(const char* name) const { return headers.count(name != nullptr ? name : "") != 0; }

    std::string HttpRequest::headerValue(const char* name) const { return headerOf(headers, name); }

    bool HttpRequest::isWebSocketUpgradeRequest(std::string& error) const
    {
        // error is written only when a check fails; unlike the response check, this one does not
        // clear it first.
        if (!hasHeader("upgrade") || headerValue("upgrade") != "websocket")
        {
            error = "Missing or invalid Upgrade header";
            return false;
        }
        if (!hasHeader("connection"))
        {
            error = "Missing Connection header";
            return false;
        }
        // Connection may carry a list, so "keep-alive, Upgrade" passes.
        if (lowerCase(headerValue("connection")).find("upgrade") == std::string::npos)
        {
            error = "Connection header does not contain Upgrade";
            return false;
        }
        if (!hasHeader("sec-websocket-key"))
        {
            error = "Missing sec-websocket-key header";
            return false;
        }
        return true;
    }

}

int yuarel_parse(yuarel* url, char* text)
{
    if (url == nullptr || text == nullptr)
    {
        return -1;
    }
    // Fields that are not found stay null or 0. After -1, text may already be cut and some fields
    // set; since the cuts remain, the same text cannot be parsed a second time.
    std::memset(url, 0, sizeof(*url));
    // The fragment goes first, so that a "?" after the "#" stays part of it: "/a#b?c" has the
    // fragment "b?c" and no query.
    url->fragment = Utils::cutAt(text, '#');
    url->query = Utils::cutAt(text, '?');
    if (*text == '/')
    {
        url->path = text + 1;
        return 0;
    }

    char* colon = std::strchr(text, ':');
    // The first colon has to begin "://", so "host:80/a" without a scheme is refused.
    if (colon == nullptr || colon == text || std::strncmp(colon, "://", 3) != 0)
    {
        return -1;
    }
    *colon = '\0';
    url->scheme = text;
    char* host = colon + 3;
    if (*host == '\0')
    {
        return -1;
    }
    // The path is cut off before the search for "@" and ":", so those characters in a path are not
    // taken for a login or a port.
    url->path = Utils::cutAt(host, '/');
    if (char* at = std::strchr(host, '@'); at != nullptr)
    {
        *at = '\0';
        // The zero byte at "@" ends the search for the colon there, so a port behind the host is
        // not mistaken for the password. A user name without a colon after it is refused.
        char* separator = Utils::cutAt(host, ':');
        if (separator == nullptr)
        {
            return -1;
        }
        url->username = host;
        url->password = separator;
        host = at + 1;
        if (*host == '\0')
        {
            return -1;
        }
    }
    if (char* port = Utils::cutAt(host, ':'); port != nullptr)
    {
        if (*port == '\0')
        {
            return -1;
        }
        // Without a path the port is the whole rest of the text; with one, its leading digits.
        url->port = Utils::portOf(port, port + std::strlen(port), url->path == nullptr);
    }
    url->host = host;
    return *host != '\0' ? 0 : -1;
}

int phr_parse_response(const char* buf, size_t len, int* minor_version, int* status, const char** msg, size_t* msg_len,
                       phr_header* headers, size_t* num_headers, size_t)
{
    // The unnamed last argument is not used: each call reads buf from its start, so after
    // kIncomplete the caller passes the whole input again, not just the new bytes. A positive
    // result counts the status line and the headers with their blank line.
    const Utils::Line line = Utils::lineAt(buf, buf + len);
    const int statusLine = Utils::readStatusLine(line, minor_version, status, msg, msg_len);
    if (statusLine != 0)
    {
        *num_headers = 0;
        return statusLine;
    }
    return Utils::readStrictHeaders(buf, line.next, buf + len, headers, num_headers);
}

int phr_parse_headers(const char* buf, size_t len, phr_header* headers, size_t* num_headers, size_t)
{
    // buf is passed twice, as the base for the returned length and as the place to start, since no
    // status line comes first.
    return Utils::readStrictHeaders(buf, buf, buf + len, headers, num_headers);
}
