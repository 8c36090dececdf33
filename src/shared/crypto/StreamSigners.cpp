/*
 * Adapts Crypto::Signer and Crypto::Verifier to the streaming interfaces by turning their results
 * into a sticky flag. The order is init, addData as often as needed, then finalize or verify. Only
 * init clears the flag, so an object that failed needs a new init, not just deinit.
 */
#include "shared/crypto/StreamSigners.h"

bool EventSigner::init(const char* certificate, const char* privateKey)
{
    _errorEncountered = false;
    if (!_signer.open(certificate, privateKey))
    {
        _errorEncountered = true;
        return false;
    }
    return true;
}

void EventSigner::deinit() { _signer.close(); }

void EventSigner::addData(const uint8_t* data, size_t length)
{
    if (!_errorEncountered && !_signer.add(data, length))
    {
        _errorEncountered = true;
    }
}

void EventSigner::finalize()
{
    if (!_errorEncountered && !_signer.finalize())
    {
        _errorEncountered = true;
    }
}

// Null after a failure, so callers must check before using the text.
const char* EventSigner::getCertificatePem()
{
    return _errorEncountered ? nullptr : _signer.getCertificatePem().c_str();
}

const char* EventSigner::getSignatureHexString()
{
    return _errorEncountered ? nullptr : _signer.getSignatureHexString().c_str();
}

bool EventVerifier::init(const char* certificate)
{
    _errorEncountered = false;
    if (!_verifier.open(certificate))
    {
        _errorEncountered = true;
        return false;
    }
    return true;
}

void EventVerifier::deinit() { _verifier.close(); }

void EventVerifier::addData(const uint8_t* data, size_t length)
{
    if (!_errorEncountered && !_verifier.add(data, length))
    {
        _errorEncountered = true;
    }
}

// A mismatch does not set the flag, which lets getErrorEncountered tell it from an earlier
// failure.
bool EventVerifier::verify(const uint8_t* signature, size_t length)
{
    return !_errorEncountered && _verifier.verify(signature, length);
}
