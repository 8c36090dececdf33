#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The HTTP and URL text the engine reads, in two strengths. The relay link's forgiving readers:
// its WebSocket upgrade, the relay's redirect location, base64 keys and the byte inversion of
// WebSocket payloads; what cannot be read stays at its default. And, below the namespace, the
// strict, incremental readers of the configuration fetcher and the SSDP reader, which tell a
// malformed text from one that needs more bytes and cap the headers they take. Both share one line
// and header-line splitter. Nothing here throws.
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

    // Where the header block of a message ends (just after its blank line, the first line never
    // counting as one), or npos while the blank line has not come.
    size_t findEndOfHeaders(const std::string& text);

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

// The parts of a URL, pointing into the text yuarel_parse split in place; null when absent.
struct yuarel
{
    char* scheme;
    char* username;
    char* password;
    char* host;
    int port;
    char* path; // without its leading slash
    char* query;
    char* fragment;
};

// Splits the writable text in place: scheme://[user:password@]host[:port][/path][?query][#fragment],
// or a relative reference starting with "/". 0, or -1 when it is not such a URL.
int yuarel_parse(struct yuarel* url, char* text);

// One header of a strictly read block; nothing is copied, names and values point into the caller's
// buffer.
struct phr_header
{
    const char* name; // null for a continuation line
    size_t name_len;
    const char* value;
    size_t value_len;
};

// The length of the header block (status line to the empty line inclusive), -1 when malformed or
// when more headers come than *num_headers allows, -2 when more bytes are needed. *num_headers
// returns the number of complete headers in every case. Lines may end in LF or CR LF.
int phr_parse_response(const char* buf, size_t len, int* minor_version, int* status, const char** msg, size_t* msg_len,
                       struct phr_header* headers, size_t* num_headers, size_t last_len);

// Header lines alone, up to and including the empty line; the same results.
int phr_parse_headers(const char* buf, size_t len, struct phr_header* headers, size_t* num_headers, size_t last_len);
