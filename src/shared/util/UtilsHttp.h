#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The little HTTP and URL text the relay link meets: its WebSocket upgrade, the relay's redirect
// location, base64 keys and the byte inversion of WebSocket payloads. Nothing here throws: what
// cannot be read stays at its default.
namespace Utils
{

    // "tcp" 0, "wss" 1, "quic" 2 (exact, case-sensitive), anything else -1.
    int getProtocolFromString(const std::string& text);

    // scheme://host:port/path, each part optional. No user information, no bracketed IPv6
    // literals, no default ports: an unreadable port is 0.
    void parseUrl(const std::string& url, std::string& protocol, std::string& host, int& port, std::string& path);

    // Standard alphabet, "=" padding, no line breaks.
    std::string base64Encode(const uint8_t* data, size_t length);
    // White space is skipped; on false the output is not to be used (the string form empties it).
    bool base64Decode(const std::string& text, std::vector<uint8_t>& out);
    bool base64Decode(const std::string& text, std::string& out);

    // Every byte becomes 255 minus itself; applying it twice restores the data.
    void transformWebsocketData(uint8_t* data, size_t length);

    // The value a server sends back in Sec-WebSocket-Accept for the given key.
    std::string webSocketAcceptFor(const std::string& key);

    using HttpHeaders = std::map<std::string, std::string>;

    class HttpResponse
    {
    public:
        static HttpResponse parseHttpResponse(const std::string& text);

        // Callers pass lower-case names; "" when absent.
        std::string headerValue(const char* name) const;
        bool isWebSocketUpgradeResponse(const char* key, std::string& error) const;

        std::string httpVersion;
        int statusCode = 0;
        std::string statusText;
        HttpHeaders headers; // keyed by lower-case name
        std::string body;
    };

    class HttpRequest
    {
    public:
        static HttpRequest parseHttpRequest(const std::string& text);

        bool hasHeader(const char* name) const;
        std::string headerValue(const char* name) const;
        bool isWebSocketUpgradeRequest(std::string& error) const;

        std::string method;
        std::string uri;
        std::string httpVersion;
        HttpHeaders headers; // keyed by lower-case name
        std::string body;
    };

}
