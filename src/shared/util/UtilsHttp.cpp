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

        std::string trimmed(const std::string& text, const char* characters)
        {
            const size_t first = text.find_first_not_of(characters);
            if (first == std::string::npos)
            {
                return std::string();
            }
            return text.substr(first, text.find_last_not_of(characters) - first + 1);
        }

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
            size_t start = pos;
            if (start < line.size() && line[start] == '+')
            {
                ++start;
            }
            const char* end = line.data() + line.size();
            const auto result = std::from_chars(line.data() + start, end, value);
            if (result.ec != std::errc())
            {
                value = 0;
                return false;
            }
            pos = static_cast<size_t>(result.ptr - line.data());
            return true;
        }

        // Splits text into lines at line feeds; next() is false once the text is used up.
        class LineReader
        {
        public:
            explicit LineReader(const std::string& text) : _text(text) {}
            bool next(std::string& line)
            {
                if (_pos >= _text.size())
                {
                    return false;
                }
                const size_t end = _text.find('\n', _pos);
                if (end == std::string::npos)
                {
                    line = _text.substr(_pos);
                    _pos = _text.size();
                }
                else
                {
                    line = _text.substr(_pos, end - _pos);
                    _pos = end + 1;
                }
                return true;
            }
            std::string rest() const { return _pos < _text.size() ? _text.substr(_pos) : std::string(); }

        private:
            const std::string& _text;
            size_t _pos = 0;
        };

        // Header lines up to the blank line, then the body after it.
        void readHeadersAndBody(LineReader& reader, HttpHeaders& headers, std::string& body)
        {
            std::string line;
            bool blankLineFound = false;
            while (reader.next(line))
            {
                if (line.empty() || line == "\r")
                {
                    blankLineFound = true;
                    break;
                }
                if (line.back() == '\r')
                {
                    line.pop_back();
                }
                const size_t colon = line.find(':');
                if (colon == std::string::npos)
                {
                    continue;
                }
                headers[lowerCase(trimmed(line.substr(0, colon), kLineSpace))] =
                    trimmed(line.substr(colon + 1), kLineSpace);
            }
            if (!blankLineFound)
            {
                return;
            }
            body = reader.rest();
            if (!body.empty() && body.front() == '\r')
            {
                body.erase(0, 1);
            }
            if (!body.empty() && body.front() == '\n')
            {
                body.erase(0, 1);
            }
        }

        std::string headerOf(const HttpHeaders& headers, const char* name)
        {
            const auto found = headers.find(name != nullptr ? name : "");
            return found == headers.end() ? std::string() : found->second;
        }

        int base64Value(char c)
        {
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
        if (portText.empty() || portText.find_first_not_of("0123456789") != std::string::npos)
        {
            return;
        }
        int value = 0;
        for (char digit : portText)
        {
            value = value * 10 + (digit - '0');
            if (value >= 65536)
            {
                return;
            }
        }
        port = value;
    }

    std::string base64Encode(const uint8_t* data, size_t length)
    {
        std::string text;
        if (data == nullptr)
        {
            return text;
        }
        text.reserve((length + 2) / 3 * 4);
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
            int values[4] = {base64Value(g[0]), base64Value(g[1]), pad3 ? 0 : base64Value(g[2]),
                             pad4 ? 0 : base64Value(g[3])};
            for (int value : values)
            {
                if (value < 0)
                {
                    return false;
                }
            }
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
        std::vector<uint8_t> bytes;
        if (!base64Decode(text, bytes))
        {
            out.clear();
            return false;
        }
        out.assign(bytes.begin(), bytes.end());
        return true;
    }

    void transformWebsocketData(uint8_t* data, size_t length)
    {
        for (size_t i = 0; data != nullptr && i < length; ++i)
        {
            data[i] = static_cast<uint8_t>(~data[i]);
        }
    }

    std::string webSocketAcceptFor(const std::string& key)
    {
        const std::string material = key + kWebSocketGuid;
        uint8_t digest[20] = {};
        Crypto::generateSHA1(reinterpret_cast<const uint8_t*>(material.data()), material.size(), digest);
        return base64Encode(digest, sizeof(digest));
    }

    HttpResponse HttpResponse::parseHttpResponse(const std::string& text)
    {
        HttpResponse response;
        LineReader reader(text);
        std::string line;
        if (!reader.next(line))
        {
            return response;
        }
        size_t pos = 0;
        response.httpVersion = readWord(line, pos);
        if (readInt(line, pos, response.statusCode))
        {
            response.statusText = restOfLine(line, pos);
        }
        readHeadersAndBody(reader, response.headers, response.body);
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
        LineReader reader(text);
        std::string line;
        if (!reader.next(line))
        {
            return request;
        }
        size_t pos = 0;
        request.method = readWord(line, pos);
        request.uri = readWord(line, pos);
        request.httpVersion = restOfLine(line, pos);
        readHeadersAndBody(reader, request.headers, request.body);
        return request;
    }

    bool HttpRequest::hasHeader(const char* name) const { return headers.count(name != nullptr ? name : "") != 0; }

    std::string HttpRequest::headerValue(const char* name) const { return headerOf(headers, name); }

    bool HttpRequest::isWebSocketUpgradeRequest(std::string& error) const
    {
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
