// URL, base64 and HTTP message texts (the first input byte chooses). A URL's parts come from the
// URL and its port is 0 to 65535; base64 that reads writes back to text that reads the same, and
// bytes written read back; HTTP messages parse into lower-case header names.

#include <cctype>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "shared/util/UtilsHttp.h"

namespace
{
    void checkUrl(const std::string& url)
    {
        std::string protocol, host, path;
        int port = -1;
        Utils::parseUrl(url, protocol, host, port, path);
        FUZZ_CHECK(port >= 0 && port <= 65535);
        FUZZ_CHECK(url.find(protocol) != std::string::npos);
        FUZZ_CHECK(url.find(host) != std::string::npos);
        FUZZ_CHECK(path.empty() || (path[0] == '/' && url.compare(url.size() - path.size(), path.size(), path) == 0));
        Utils::getProtocolFromString(protocol);
    }

    void checkBase64(const std::string& text)
    {
        std::vector<uint8_t> bytes;
        if (Utils::base64Decode(text, bytes))
        {
            const std::string again = Utils::base64Encode(bytes.data(), bytes.size());
            FUZZ_CHECK(again.size() % 4 == 0);
            std::vector<uint8_t> reread;
            FUZZ_CHECK(Utils::base64Decode(again, reread) && reread == bytes);
        }
        const std::string encoded = Utils::base64Encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        std::string decoded;
        FUZZ_CHECK(Utils::base64Decode(encoded, decoded) && decoded == text);
    }

    void checkHeaders(const Utils::HttpHeaders& headers)
    {
        for (const auto& [name, value] : headers)
        {
            for (char c : name)
                FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(c)));
            FUZZ_CHECK(value.find('\n') == std::string::npos);
        }
    }

    void checkMessages(const std::string& text)
    {
        const Utils::HttpResponse response = Utils::HttpResponse::parseHttpResponse(text);
        checkHeaders(response.headers);
        std::string error;
        response.isWebSocketUpgradeResponse("a2V5", error);
        const Utils::HttpRequest request = Utils::HttpRequest::parseHttpRequest(text);
        checkHeaders(request.headers);
        if (!request.isWebSocketUpgradeRequest(error))
            FUZZ_CHECK(!error.empty());
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3)
    {
    case 0: checkUrl(text); break;
    case 1: checkBase64(text); break;
    default: checkMessages(text); break;
    }
    return 0;
}
