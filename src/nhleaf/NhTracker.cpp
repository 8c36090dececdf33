/*
 * Holds the primary and secondary host records of one relay and answers the getters from the
 * secondary while its flag is set, else from the primary. The setters and current() share
 * _hostLock, so a redirect set on one thread is seen whole on another. The X509 objects are owned
 * here without a lock: loading fills the list and the destructor frees it.
 */
#include "nhleaf/NhTracker.h"

#include "shared/base/Logger.h"
#include "shared/crypto/Crypto.h"

namespace
{
    constexpr const char* TAG = "Leaf";
}

void Leaf::NhTracker::_HostInfo_t::clear()
{
    host.clear();
    port = 0;
    path.clear();
    additionalProtocols.clear();
    protocol = 0;
}

Leaf::NhTracker::NhTracker(const ConfigurationObjects::Nexhub& entry) : _entry(entry) {}

Leaf::NhTracker::~NhTracker() { clearCaCertificates(); }

void Leaf::NhTracker::loadCaCertificates()
{
    // A list that is already filled is kept, so a second call cannot add duplicates;
    // clearCaCertificates() must run first to reload.
    if (!_entry.verifyPeer || !_caCertificates.empty())
    {
        return;
    }
    for (const std::string& text : _entry.caCertificates)
    {
        std::vector<X509*>* loaded = Crypto::certificateCollectionFromPem(text.c_str());
        if (loaded == nullptr || loaded->empty())
        {
            TAVRIC_LOGE(TAG, "failed to load ca certificate(s) '%s'", text.c_str());
        }
        else
        {
            _caCertificates.insert(_caCertificates.end(), loaded->begin(), loaded->end());
            // The pointers now belong to _caCertificates, so the collection is emptied before it
            // is released.
            loaded->clear();
        }
        Crypto::freeX509Collection(loaded);
    }
}

void Leaf::NhTracker::clearCaCertificates()
{
    for (X509* certificate : _caCertificates)
    {
        X509_free(certificate);
    }
    _caCertificates.clear();
}

Leaf::NhTracker::_HostInfo_t Leaf::NhTracker::current() const
{
    // The record is copied under the lock. Two getter calls take two copies, so getHost() and then
    // getPort() can straddle a redirect; use one current() result when the fields must match.
    std::lock_guard<std::mutex> guard(_hostLock);
    return _secondaryActive ? _secondary : _primary;
}

std::string Leaf::NhTracker::getHost() const { return current().host; }

int Leaf::NhTracker::getPort() const { return current().port; }

std::string Leaf::NhTracker::getProtocol() const { return protocolName(current().protocol); }

std::string Leaf::NhTracker::getPath() const { return current().path; }

std::string Leaf::NhTracker::getAdditionalProtocols() const { return current().additionalProtocols; }

void Leaf::NhTracker::setPrimary(const _HostInfo_t& primary)
{
    std::lock_guard<std::mutex> guard(_hostLock);
    _primary = primary;
}

void Leaf::NhTracker::setSecondary(const _HostInfo_t& secondary)
{
    std::lock_guard<std::mutex> guard(_hostLock);
    _secondary = secondary;
    _secondaryActive = true;
}

void Leaf::NhTracker::clearSecondary()
{
    std::lock_guard<std::mutex> guard(_hostLock);
    _secondary.clear();
    _secondaryActive = false;
}

bool Leaf::NhTracker::isSecondaryActive() const
{
    std::lock_guard<std::mutex> guard(_hostLock);
    return _secondaryActive;
}

std::string Leaf::NhTracker::protocolName(int protocol)
{
    switch (protocol)
    {
    case ConfigurationObjects::Nexhub::nhpTls: return "tcp";
    case ConfigurationObjects::Nexhub::nhpWebSocket: return "wss";
    case ConfigurationObjects::Nexhub::nhpQuic: return "quic";
    default: return "(unknown)";
    }
}
