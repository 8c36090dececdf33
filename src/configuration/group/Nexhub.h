#pragma once

#include "configuration/base/ConfigurationObjectBase.h"
#include "configuration/base/JsonTextSafety.h"
#include "configuration/group/GroupModelRules.h"
#include "configuration/group/GroupTransmitSettings.h"
#include "configuration/group/NetworkAddress.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects
{
    // One relay server: where it is, how the link speaks to it and how its
    // certificate is checked.
    class Nexhub : public ConfigurationObjectBase
    {
    public:
        enum Protocol_t : int32_t
        {
            nhpTls = 0,
            nhpWebSocket = 1,
            nhpQuic = 2
        };

        Nexhub();

        // verifyPeer starts true: a relay entry built in code checks the
        // server's certificate unless told otherwise, as one read from text does.
        void clear();

        // False for a null, empty or unparsable text and for an entry without
        // host (the record is then cleared).
        bool deserialize(const char* text);

        // The entry's text for log lines, with its private key redacted.
        std::string serializeForLog() const;

        // True when a link set up for `other` serves this entry too. The CA
        // lists are compared as multisets, so {A, A} never stands in for {A, B}.
        bool matches(const Nexhub& other) const;

        NetworkAddress host; // address text may carry a URL scheme and path
        std::string certificate;
        std::string certificateKey;
        bool verifyPeer;
        bool allowSelfSignedCertificate;
        std::vector<std::string> caCertificates;
        int32_t transactionTimeoutMs; // 0 or below: the cluster's value
        bool disableMessageSigning;
        int32_t connectionTimeoutSecs; // 0 or below: the cluster's value
        TcpNetworkTxOptions tcpTxOptions;
        std::string sni;
        Protocol_t protocol;
        std::string path;
        std::string additionalProtocols;
    };

    void to_json(Json& j, const Nexhub& p);

    // Raises when host is absent (also for a value that is not an object).
    void from_json(const Json& j, Nexhub& p);
}
