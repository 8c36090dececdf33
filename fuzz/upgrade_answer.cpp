// A relay's answer to the link's WebSocket upgrade, as the link reads it: at most 4096 bytes, the
// headers up to the blank line. A redirect always names a usable relay (a host, a port of 1 to
// 65535, a path), and an accepted answer carries the accept value of the key sent.

#include <string>

#include "FuzzSupport.h"
#include "nhleaf/WebSocketUpgrade.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    static const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    std::string answer(reinterpret_cast<const char*>(data), std::min(size, WebSocketUpgrade::kMaxAnswerBytes));
    const size_t end = Utils::findEndOfHeaders(answer);
    if (end != std::string::npos)
    {
        FUZZ_CHECK(end <= answer.size());
        answer.resize(end);
    }
    const Utils::HttpResponse response = Utils::HttpResponse::parseHttpResponse(answer);
    const WebSocketUpgrade::Outcome outcome = WebSocketUpgrade::evaluateAnswer(response, key, "relay.example");
    switch (outcome.kind)
    {
    case WebSocketUpgrade::Outcome::redirect:
        FUZZ_CHECK(response.statusCode >= 300 && response.statusCode <= 399);
        if (outcome.hasTarget)
        {
            FUZZ_CHECK(!outcome.target.host.empty());
            FUZZ_CHECK(outcome.target.port >= 1 && outcome.target.port <= 65535);
            FUZZ_CHECK(!outcome.target.path.empty() && outcome.target.path[0] == '/');
            FUZZ_CHECK(outcome.target.protocol >= -1 && outcome.target.protocol <= 2);
        }
        break;
    case WebSocketUpgrade::Outcome::accepted:
        FUZZ_CHECK(response.headerValue("sec-websocket-accept") == Utils::webSocketAcceptFor(key));
        break;
    case WebSocketUpgrade::Outcome::failed: FUZZ_CHECK(!outcome.error.empty()); break;
    }
    return 0;
}
