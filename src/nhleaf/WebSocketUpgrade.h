#pragma once

#include <cstddef>
#include <string>

#include "shared/util/UtilsHttp.h"

// The client side of the relay link's WebSocket upgrade: the request, and what the answer means.
namespace WebSocketUpgrade
{

    // Largest upgrade answer read, headers and blank line included.
    constexpr size_t kMaxAnswerBytes = 4096;

    std::string buildRequest(const std::string& path, const std::string& host, int port, const std::string& key,
                             const std::string& additionalProtocols);

    // Where a redirect sends the link.
    struct RedirectTarget
    {
        std::string host;
        int port = 0;
        std::string path;
        int protocol = -1; // relay transport number, -1 for a scheme it cannot speak
    };

    struct Outcome
    {
        enum Kind
        {
            accepted,
            redirect,
            failed
        };
        Kind kind = failed;
        // For a redirect: false when the answer named no location (the redirect is cleared).
        bool hasTarget = false;
        RedirectTarget target;
        std::string error;
    };

    // A 3xx answer is a redirect; its location's missing port takes the protocol's default port and
    // a missing host keeps currentHost. Any other answer must accept the key.
    Outcome evaluateAnswer(const Utils::HttpResponse& answer, const std::string& key, const std::string& currentHost);

}
