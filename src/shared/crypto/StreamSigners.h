#pragma once

#include <string>

#include "shared/crypto/Crypto.h"
#include "shared/crypto/SignatureInterfaces.h"

// The streaming interfaces over the SHA-256 signer and verifier, as WAVE files and timeline
// events use them. After the first failure the error flag sticks and further data is ignored.
class EventSigner : public ISigner
{
public:
    bool init(const char* certificate, const char* privateKey) override;
    void deinit() override;
    void addData(const uint8_t* data, size_t length) override;
    void finalize() override;
    bool getErrorEncountered() override { return _errorEncountered; }
    const char* getCertificatePem() override;
    const char* getSignatureHexString() override;

private:
    bool _errorEncountered = false;
    Crypto::Signer _signer;
};

class EventVerifier : public IVerifier
{
public:
    bool init(const char* certificate) override;
    void deinit() override;
    void addData(const uint8_t* data, size_t length) override;
    bool verify(const uint8_t* signature, size_t length) override;
    bool getErrorEncountered() override { return _errorEncountered; }

private:
    bool _errorEncountered = false;
    Crypto::Verifier _verifier;
};
