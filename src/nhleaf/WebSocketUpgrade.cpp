/*
 * Composes the HTTP request that asks for a WebSocket and classifies the answer as accepted,
 * redirect or failed. Both functions are stateless and do no input or output, so the caller sends
 * the text, reads the answer and passes the same key to both calls.
 */
#include "nhleaf/WebSocketUpgrade.h"

#include "nhleaf/ProtocolUtils.h"
#include "nhleaf/RelayDefaults.h"

namespace WebSocketUpgrade
{

    std::string buildRequest(const std::string& path, const std::string& host, int port, const std::string& key,
                             const std::string& additionalProtocols)
    {
        // The link's own subprotocol comes first; additionalProtocols is appended as given, so
        // several names must already be separated by commas.
        std::string protocols = ProtocolUtils::kSubprotocol;
        if (!additionalProtocols.empty())
        {
            protocols += "," + additionalProtocols;
        }
        return "GET " + path + " HTTP/1.1\r\n" + "Host: " + host + ":" + std::to_string(port) + "\r\n" +
               "Upgrade: websocket\r\n" + "Connection: Upgrade\r\n" + "Sec-WebSocket-Key: " + key + "\r\n" +
               "Sec-WebSocket-Version: 13\r\n" + "Sec-WebSocket-Protocol: " + protocols + "\r\n\r\n";
    }

    Outcome evaluateAnswer(const Utils::HttpResponse& answer, const std::string& key, const std::string& currentHost)
    {
        // Starts out as failed, so each path that returns early without setting kind reports a
        // failure.
        Outcome outcome;
        if (answer.statusCode >= 300 && answer.statusCode <= 399)
        {
            outcome.kind = Outcome::redirect;
            const std::string location = answer.headerValue("location");
            if (location.empty())
            {
                return outcome;
            }
            std::string scheme;
            RedirectTarget& target = outcome.target;
            Utils::parseUrl(location, scheme, target.host, target.port, target.path);
            // An https location is looked up as wss, since the link goes on as a WebSocket there.
            // This must come before the port, whose default depends on the protocol.
            target.protocol = Utils::getProtocolFromString(RelayDefaults::isHttpsScheme(scheme) ? "wss" : scheme);
            if (target.host.empty())
            {
                target.host = currentHost;
            }
            if (target.port < 1)
            {
                target.port = RelayDefaults::defaultPort(target.protocol);
            }
            if (target.path.empty())
            {
                target.path = RelayDefaults::kPath;
            }
            // Says only that a location was given; target.protocol can still be -1.
            outcome.hasTarget = true;
            return outcome;
        }
        if (!answer.isWebSocketUpgradeResponse(key.c_str(), outcome.error))
        {
            return outcome;
        }
        outcome.kind = Outcome::accepted;
        return outcome;
    }

}
