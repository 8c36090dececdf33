#pragma once

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // Whether and how the crypto services switch to FIPS mode. Debian's OpenSSL ships no FIPS
    // provider: `path` must name a separately built one for `enabled` to succeed.
    class FipsCryptoSettings : public ConfigurationObjectBase
    {
    public:
        FipsCryptoSettings();

        void clear();

        void initForDocumenting() override { clear(); }

        bool deserialize(const char* text);

        bool enabled;
        std::string path;
        bool debug;
        std::string curves;  // colon-separated; empty = the crypto services' default list
        std::string ciphers; // TLS 1.3 suites, colon-separated; empty = default list
    };

    void from_json(const Json& j, FipsCryptoSettings& p);
}
