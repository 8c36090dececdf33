/*
 * The certificate store and the crypto functions of libtavric, without an engine: it creates a
 * store, adds an identity from PEM files and one from a PKCS#12 bundle, describes the store,
 * signs bytes with the identity by reference ("@certstore://identity"), verifies the signature,
 * and encrypts and decrypts bytes under a hex password.
 *
 *   tavric_certstore_example <store> <store password hex> <certificate.pem> <key.pem>
 *                            <bundle.p12> <bundle password>
 *
 * The identity is tagged "-enginedefault", so an engine given this store uses it when its policy
 * names no certificate; tavricsemd opens the store with -cs:<store> -csp:<store password hex>.
 * Make the inputs with, for example:
 *
 *   openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
 *     -subj /CN=example -keyout key.pem -out certificate.pem
 *   openssl pkcs12 -export -in certificate.pem -inkey key.pem -passout pass:secret -out bundle.p12
 */

#include "tavric/Tavric.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The whole file, zero-terminated; *size gets its length. Null when it cannot be read. */
static char* readFile(const char* path, size_t* size)
{
    FILE* file = fopen(path, "rb");
    char* bytes = NULL;
    long length;
    if (file == NULL)
        return NULL;
    if (fseek(file, 0, SEEK_END) == 0 && (length = ftell(file)) >= 0 && fseek(file, 0, SEEK_SET) == 0)
    {
        bytes = malloc((size_t)length + 1);
        if (bytes != NULL && fread(bytes, 1, (size_t)length, file) == (size_t)length)
        {
            bytes[length] = 0;
            *size = (size_t)length;
        }
        else
        {
            free(bytes);
            bytes = NULL;
        }
    }
    fclose(file);
    return bytes;
}

static int g_failures = 0;

static void expect(const char* what, int result, int wanted)
{
    printf("%s: %d\n", what, result);
    if (result != wanted)
    {
        printf("  expected %d\n", wanted);
        g_failures++;
    }
}

int main(int argc, char** argv)
{
    static const char signingRequest[] =
        "{\"certificate\":\"@certstore://identity\",\"key\":\"@certstore://identity\"}";
    static const unsigned char message[] = "bytes to sign and to encrypt";
    unsigned char changed[sizeof(message)];
    unsigned char encrypted[sizeof(message) + 32];
    unsigned char decrypted[sizeof(message) + 32];
    char* certificatePem;
    char* keyPem;
    char* bundle;
    char* signature;
    size_t size = 0;
    size_t bundleSize = 0;
    const char* text;
    int count;

    if (argc != 7)
    {
        fprintf(stderr, "usage: %s <store> <password hex> <certificate.pem> <key.pem> <bundle.p12> <bundle password>\n",
                argv[0]);
        return 2;
    }
    certificatePem = readFile(argv[3], &size);
    keyPem = readFile(argv[4], &size);
    bundle = readFile(argv[5], &bundleSize);
    if (certificatePem == NULL || keyPem == NULL || bundle == NULL)
    {
        fprintf(stderr, "cannot read the certificate, key or bundle\n");
        return 2;
    }

    expect("tavricCreateCertStore", tavricCreateCertStore(argv[1], argv[2]), 0);
    expect("tavricSetCertStoreCertificatePem",
           tavricSetCertStoreCertificatePem("identity", certificatePem, keyPem, "-enginedefault"), 0);
    expect("tavricSetCertStoreCertificateP12",
           tavricSetCertStoreCertificateP12("bundle", bundle, bundleSize, argv[6], "imported"), 0);
    /* Texts returned point into a per-thread buffer: print or copy them before the next call. */
    printf("tavricGetCertStoreDescriptor: %s\n", tavricGetCertStoreDescriptor());

    text = tavricGenerateSignature(message, sizeof(message), signingRequest);
    signature = strdup(text);
    printf("tavricGenerateSignature: %s\n", signature[0] != 0 ? "signed" : "failed");
    expect("tavricVerifySignature", tavricVerifySignature(message, sizeof(message), signature), 0);
    memcpy(changed, message, sizeof(message));
    changed[0] ^= 1;
    expect("tavricVerifySignature of changed bytes", tavricVerifySignature(changed, sizeof(changed), signature), -4);

    count = tavricEncrypt(message, sizeof(message), encrypted, argv[2]);
    printf("tavricEncrypt: %d bytes\n", count);
    if (count > 0)
    {
        count = tavricDecrypt(encrypted, (size_t)count, decrypted, argv[2]);
        printf("tavricDecrypt: %d bytes\n", count);
        expect("decrypted bytes match",
               count == (int)sizeof(message) && memcmp(decrypted, message, sizeof(message)) == 0, 1);
    }
    else
    {
        g_failures++;
    }

    free(signature);
    free(bundle);
    free(keyPem);
    free(certificatePem);
    printf("%s\n", g_failures == 0 ? "all steps succeeded" : "some steps failed");
    return g_failures == 0 ? 0 : 1;
}
