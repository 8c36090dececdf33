/*
 * Holds one relay entry: it is read from Json, written back, compared with another entry and
 * turned into log text. deserialize() ends in from_json, which clears the record, demands a host
 * and then takes the optional keys. A new field needs a default in clear() and a key in both Json
 * functions to survive a round trip.
 */
#include "configuration/group/Nexhub.h"

namespace ConfigurationObjects
{
    Nexhub::Nexhub() { clear(); }

    void Nexhub::clear()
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

    bool Nexhub::deserialize(const char* text) { return deserializeObject(*this, text); }

    // Settings are compared as given, not as they take effect: a transactionTimeoutMs of 0 and one
    // of 10000 differ even when the cluster's value is 10000, and host addresses that differ only
    // in letter case count as different hosts.
    bool Nexhub::matches(const Nexhub& other) const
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
        // Sorting needs copies, because both entries are const and the order of their lists must
        // stay as it was. {B, A} and {A, B} both become {A, B} here and match.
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

    void to_json(Json& j, const Nexhub& p)
    {
        Json host;
        Json tcp;
        to_json(host, p.host);
        // TcpNetworkTxOptions has no to_json of its own; the one of its base class takes it by
        // reference.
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

    void from_json(const Json& j, Nexhub& p)
    {
        p.clear();
        // host is the one required key. The throw comes after clear() and before any other key is
        // read, so a refused entry leaves plain defaults and no half-read settings.
        const Json* host = Rules::member(j, "host");
        if (host == nullptr)
        {
            throw std::invalid_argument("relay entry without host");
        }
        from_json(*host, p.host);
        getOptional("certificate", p.certificate, j);
        getOptional("certificateKey", p.certificateKey, j);
        // This default repeats the one in clear(); if the two drift apart, an entry built in code
        // and one read from text treat the server's certificate differently.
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

    // to_json writes certificateKey as it is, so the redaction works on the finished text; log
    // lines need this method and not the plain serialized form.
    std::string Nexhub::serializeForLog() const { return redactSecrets(serializeObject(*this, -1).c_str()); }
}
