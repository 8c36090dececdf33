#pragma once

// Helpers for handing configuration text to logs and to other components without leaking
// secrets, and for naming the field that makes a write fail.

#include "configuration/base/ConfigurationObjectBase.h"

#include <string>

namespace ConfigurationObjects
{
    // Path ("networking.defaultNic", "rtpMap[3].name") of the first string or key that is not
    // valid UTF-8; empty when every string is valid.
    std::string findInvalidUtf8Field(const Json& value);

    // The text with secrets replaced by "<redacted>": the values of keys named "key",
    // "certStorePasswordHex", "cryptoPassword", "apiKey", "certificateKey" and "digestKey", and any string holding a
    // "PRIVATE KEY" PEM block. Text that does not parse is not echoed at all.
    std::string redactSecrets(const char* jsonText);

    // Why a text does not parse, without quoting any of it: its length, the parser's byte
    // offset and message.
    std::string describeUnparsableJson(const char* jsonText);
}
