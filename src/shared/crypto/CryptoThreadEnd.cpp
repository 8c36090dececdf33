#include "shared/crypto/CryptoThreadEnd.h"

#include <openssl/crypto.h>

// Does nothing for a thread that never used OpenSSL, and nothing once OpenSSL has been cleaned up.
CryptoThreadEnd::~CryptoThreadEnd() { OPENSSL_thread_stop(); }
