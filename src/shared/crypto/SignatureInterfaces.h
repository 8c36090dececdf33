#pragma once

#include <cstddef>
#include <cstdint>

// Streaming signature interfaces through which recordings, timeline events and WAVE files are
// signed and verified. After the first failure the error flag sticks and further data is ignored.
class ISigner
{
public:
    virtual ~ISigner() = default;
    virtual bool init(const char* certificate, const char* privateKey) = 0;
    virtual void deinit() = 0;
    virtual void addData(const uint8_t* data, size_t length) = 0;
    virtual void finalize() = 0;
    virtual bool getErrorEncountered() = 0;
    virtual const char* getCertificatePem() = 0;
    virtual const char* getSignatureHexString() = 0;
};

class IVerifier
{
public:
    virtual ~IVerifier() = default;
    virtual bool init(const char* certificate) = 0;
    virtual void deinit() = 0;
    virtual void addData(const uint8_t* data, size_t length) = 0;
    virtual bool verify(const uint8_t* signature, size_t length) = 0;
    virtual bool getErrorEncountered() = 0;
};
