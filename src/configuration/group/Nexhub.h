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

        Nexhub() { clear(); }

        // verifyPeer starts true: a relay entry built in code checks the
        // server's certificate unless told otherwise, as one read from text does.
        void clear()
        {
            host.clear();
            certificate.clear();
            certificateKey.clear();
            verifyPeer = true;
            allowSelfSignedCertificate = false;
            caCertificates.clear();
            transactionTimeoutMs = 0;
            disableMessageSigning = false;
            connectionTimeoutSecs = 0;
            tcpTxOptions.clear();
            sni.clear();
            protocol = nhpTls;
            path.clear();
            additionalProtocols.clear();
        }

        // False for a null, empty or unparsable text and for an entry without
        // host (the record is then cleared).
        bool deserialize(const char* text) { return deserializeObject(*this, text); }

        // The entry's text for log lines, with its private key redacted.
        std::string serializeForLog() const;

        // True when a link set up for `other` serves this entry too. The CA
        // lists are compared as multisets, so {A, A} never stands in for {A, B}.
        bool matches(const Nexhub& other) const
        {
            if (host.address != other.host.address || host.port != other.host.port)
            {
                return false;
            }
            if (protocol != other.protocol || path != other.path || certificate != other.certificate ||
                certificateKey != other.certificateKey)
            {
                return false;
            }
            if (verifyPeer != other.verifyPeer || allowSelfSignedCertificate != other.allowSelfSignedCertificate)
            {
                return false;
            }
            if (caCertificates.size() != other.caCertificates.size())
            {
                return false;
            }
            std::vector<std::string> mine = caCertificates;
            std::vector<std::string> theirs = other.caCertificates;
            std::sort(mine.begin(), mine.end());
            std::sort(theirs.begin(), theirs.end());
            if (mine != theirs)
            {
                return false;
            }
            if (transactionTimeoutMs != other.transactionTimeoutMs ||
                disableMessageSigning != other.disableMessageSigning ||
                connectionTimeoutSecs != other.connectionTimeoutSecs ||
                tcpTxOptions.priority != other.tcpTxOptions.priority)
            {
                return false;
            }
            return sni == other.sni;
        }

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

    inline void to_json(Json& j, const Nexhub& p)
    {
        Json host;
        Json tcp;
        to_json(host, p.host);
        to_json(tcp, p.tcpTxOptions);
        j = Json{{"host", std::move(host)},
                 {"certificate", p.certificate},
                 {"certificateKey", p.certificateKey},
                 {"verifyPeer", p.verifyPeer},
                 {"allowSelfSignedCertificate", p.allowSelfSignedCertificate},
                 {"caCertificates", p.caCertificates},
                 {"transactionTimeoutMs", p.transactionTimeoutMs},
                 {"disableMessageSigning", p.disableMessageSigning},
                 {"connectionTimeoutSecs", p.connectionTimeoutSecs},
                 {"tcpTxOptions", std::move(tcp)},
                 {"sni", p.sni},
                 {"protocol", static_cast<int32_t>(p.protocol)},
                 {"path", p.path},
                 {"additionalProtocols", p.additionalProtocols}};
    }

    // Raises when host is absent (also for a value that is not an object).
    inline void from_json(const Json& j, Nexhub& p)
    {
        p.clear();
        const Json* host = Rules::member(j, "host");
        if (host == nullptr)
        {
            throw std::invalid_argument("relay entry without host");
        }
        from_json(*host, p.host);
        getOptional("certificate", p.certificate, j);
        getOptional("certificateKey", p.certificateKey, j);
        getOptional("verifyPeer", p.verifyPeer, j, true);
        getOptional("allowSelfSignedCertificate", p.allowSelfSignedCertificate, j, false);
        getOptional("caCertificates", p.caCertificates, j);
        getOptional("transactionTimeoutMs", p.transactionTimeoutMs, j, 0);
        getOptional("disableMessageSigning", p.disableMessageSigning, j, false);
        getOptional("connectionTimeoutSecs", p.connectionTimeoutSecs, j, 0);
        getOptional("tcpTxOptions", p.tcpTxOptions, j);
        getOptional("sni", p.sni, j);
        getOptional("protocol", p.protocol, j, Nexhub::nhpTls);
        getOptional("path", p.path, j);
        getOptional("additionalProtocols", p.additionalProtocols, j);
    }

    inline std::string Nexhub::serializeForLog() const { return redactSecrets(serializeObject(*this, -1).c_str()); }
}
