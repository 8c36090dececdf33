// Signature JSON as the interface's signature calls take it. The first input byte chooses what the
// rest is: 0 a signature document verified over fixed bytes; 1 a signing request for fixed bytes;
// 2 bytes the target signs with its own identity. Verification answers 0, -1 or -4 only; what is
// signed verifies over the same bytes and not over changed ones.

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "configuration/base/JsonNesting.h"
#include "shared/CryptoTestSupport.h"
#include "tavric/Tavric.h"

namespace
{
    const std::string kData = "fuzz data";

    const uint8_t* bytesOf(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

    int verify(const std::string& data, const std::string& signatureJson)
    {
        const int result = tavricVerifySignature(bytesOf(data), data.size(), signatureJson.c_str());
        FUZZ_CHECK(result == TAVRIC_RESULT_OK || result == TAVRIC_RESULT_INVALID_PARAMETERS ||
                   result == TAVRIC_RESULT_GENERAL_FAILURE);
        return result;
    }

    // Checks what a signing call gave: "" or a document that verifies over the bytes signed only.
    void checkSigned(const std::string& data, const std::string& signature)
    {
        if (signature.empty())
            return;
        const nlohmann::json parsed = ConfigurationObjects::parseJsonOrDiscarded(signature);
        FUZZ_CHECK(parsed.is_object() && parsed.contains("certificate") && parsed.contains("signature"));
        FUZZ_CHECK(verify(data, signature) == TAVRIC_RESULT_OK);
        std::string changed = data.empty() ? std::string("x") : data;
        changed[0] = static_cast<char>(changed[0] ^ 0x01);
        FUZZ_CHECK(verify(changed, signature) == TAVRIC_RESULT_GENERAL_FAILURE);
    }

    const std::string& ownRequest()
    {
        static const std::string request = [] {
            CryptoTest::Issued identity;
            CryptoTest::issue(identity, CryptoTest::makeEcKey(), "/CN=fuzz signer", nullptr, false);
            return nlohmann::json{{"certificate", identity.certificatePem}, {"key", identity.keyPem}}.dump();
        }();
        return request;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    Fuzz::InputReader input(data, size);
    const uint8_t mode = input.byte() % 3;
    const std::string rest(reinterpret_cast<const char*>(input.rest()), input.restSize());
    const std::string text = rest.substr(0, rest.find('\0'));
    if (mode == 0)
    {
        verify(kData, text);
    }
    else if (mode == 1)
    {
        checkSigned(kData, tavricGenerateSignature(bytesOf(kData), kData.size(), text.c_str()));
    }
    else
    {
        const std::string signature = tavricGenerateSignature(bytesOf(rest), rest.size(), ownRequest().c_str());
        FUZZ_CHECK(!signature.empty());
        checkSigned(rest, signature);
    }
    return 0;
}
