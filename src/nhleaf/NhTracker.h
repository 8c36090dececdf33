#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "configuration/group/Nexhub.h"
#include "nhleaf/Leaf.h"

// One relay of a link's cluster: its configured entry with the effective timeouts, its loaded CA
// certificates, the host it was configured with and the redirect target its relay may have named.
// The host information is read from any thread (events, getters) and changed by the reader, so it
// sits behind a lock; everything else is set by configure before the link starts.
class Leaf::NhTracker
{
public:
    struct _HostInfo_t
    {
        std::string host;
        int32_t port = 0;
        std::string path;
        std::string additionalProtocols;
        int32_t protocol = 0;

        void clear();
    };

    explicit NhTracker(const ConfigurationObjects::Nexhub& entry);
    virtual ~NhTracker();
    NhTracker(const NhTracker&) = delete;
    NhTracker& operator=(const NhTracker&) = delete;

    void loadCaCertificates();
    void clearCaCertificates();
    const std::vector<X509*>& getCaCertificates() const { return _caCertificates; }

    // The redirect target while one is active, else the configured host.
    _HostInfo_t current() const;
    std::string getHost() const;
    int getPort() const;
    std::string getProtocol() const;
    std::string getPath() const;
    std::string getAdditionalProtocols() const;

    void setPrimary(const _HostInfo_t& primary);
    void setSecondary(const _HostInfo_t& secondary);
    void clearSecondary();
    bool isSecondaryActive() const;

    ConfigurationObjects::Nexhub& entry() { return _entry; }
    const ConfigurationObjects::Nexhub& entry() const { return _entry; }

    // "tcp", "wss", "quic", or "(unknown)".
    static std::string protocolName(int protocol);

    // When the reader rotates away from this relay; only the reader touches it.
    int64_t rolloverDeadlineMs = 0;

private:
    ConfigurationObjects::Nexhub _entry;
    std::vector<X509*> _caCertificates;
    mutable std::mutex _hostLock;
    _HostInfo_t _primary;
    _HostInfo_t _secondary;
    bool _secondaryActive = false;
};
