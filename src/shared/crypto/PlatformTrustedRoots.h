#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

// Adds the system's trust anchors, then every CA bundle file or directory listed, to the store;
// returns how many certificates were added.
int PlatformAddTrustedRootCertificates(X509_STORE* store, std::vector<std::string>* caBundles);
