/*
 * Loads the FIPS settings from JSON text: deserialize passes the text to the shared
 * deserializeObject helper, and from_json resets the object before reading the keys, so values
 * from an earlier load do not linger.
 */
#include "configuration/service/FipsCryptoSettings.h"

namespace ConfigurationObjects
{
    FipsCryptoSettings::FipsCryptoSettings() { clear(); }

    void FipsCryptoSettings::clear()
    {
        enabled = false;
        path.clear();
        debug = false;
        curves.clear();
        ciphers.clear();
    }

    bool FipsCryptoSettings::deserialize(const char* text) { return deserializeObject(*this, text); }

    void from_json(const Json& j, FipsCryptoSettings& p)
    {
        p.clear();
        getOptional("enabled", p.enabled, j);
        getOptional("path", p.path, j);
        getOptional("debug", p.debug, j);
        getOptional("curves", p.curves, j);
        getOptional("ciphers", p.ciphers, j);
    }
}
