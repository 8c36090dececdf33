// The crypto functions of the interface without an engine: password encryption, detached
// signatures, signed WAVE files of a timeline, and the FIPS switch.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "shared/CryptoTestSupport.h"
#include "shared/crypto/CertStore.h"
#include "shared/timeline/TimelineTestSupport.h"
#include "shared/util/RiffUtils.h"
#include "tavric/Tavric.h"

namespace
{
    // An even number of hex digits, the form the encryption accepts: an empty text, an odd length
    // and non-hex letters are refused further down. The signature fixture creates its certificate
    // store with it too.
    constexpr const char* kBundlePassword = "00112233AABBCCDD";

    std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

    // The result of tavricEncrypt in a buffer of exactly count + 32 bytes, so ASan sees any overrun.
    std::vector<uint8_t> encrypt(const std::vector<uint8_t>& clear, const char* password, int* result)
    {
        // The result is longer than the input by a 16-byte IV and 1 to 16 bytes of padding, so 32
        // extra bytes always suffice. An input of 16 bytes uses all of them: 16 + 32 = 48.
        std::vector<uint8_t> out(clear.size() + 32);
        *result = tavricEncrypt(clear.data(), clear.size(), out.data(), password);
        // Cuts the buffer to what was written. A negative result code must not reach the cast,
        // where it would become an enormous size, so every failure gives an empty vector.
        out.resize(*result > 0 ? static_cast<size_t>(*result) : 0);
        return out;
    }

    std::vector<uint8_t> decrypt(const std::vector<uint8_t>& encrypted, const char* password, int* result)
    {
        // The clear text is shorter than its encrypted form by at least the IV and one byte of
        // padding, so a buffer of the input's size is enough.
        std::vector<uint8_t> out(encrypted.size());
        *result = tavricDecrypt(encrypted.data(), encrypted.size(), out.data(), password);
        out.resize(*result > 0 ? static_cast<size_t>(*result) : 0);
        return out;
    }

    nlohmann::json certificateJson(const std::string& certificate, const std::string& key)
    {
        return nlohmann::json{{"certificate", certificate}, {"key", key}};
    }
}

TEST(TavricCrypto, EncryptionWritesIvAndPaddedBlocksAndRoundTrips)
{
    struct Case
    {
        size_t count;
        // The IV plus the input padded to whole blocks of 16, where an input that already fills
        // its blocks gets one block more.
        int written;
    };
    // Traced: 0 gives 16 + 16 = 32, 16 gives 16 + 32 = 48, 17 also gives 16 + 32 = 48, and 1000
    // pads to 1008 and gives 1024.
    for (const Case& c : {Case{0, 32}, Case{16, 48}, Case{17, 48}, Case{1000, 1024}})
    {
        SCOPED_TRACE(c.count);
        std::vector<uint8_t> clear(c.count);
        // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so blocks that
        // were swapped or shifted would show in the comparison.
        for (size_t i = 0; i < c.count; ++i)
            clear[i] = static_cast<uint8_t>(i * 7);
        int result = 0;
        const std::vector<uint8_t> first = encrypt(clear, kBundlePassword, &result);
        ASSERT_EQ(result, c.written);
        const std::vector<uint8_t> second = encrypt(clear, kBundlePassword, &result);
        EXPECT_NE(first, second) << "each encryption draws a fresh IV";
        EXPECT_EQ(decrypt(first, kBundlePassword, &result), clear);
        // Decrypting writes nothing for an empty input, and nothing written reads as a failure.
        EXPECT_EQ(result, c.count == 0 ? TAVRIC_RESULT_GENERAL_FAILURE : static_cast<int>(c.count));
        // Both texts decrypt with nothing but the password, so the IV each one needs has to travel
        // inside the output.
        EXPECT_EQ(decrypt(second, kBundlePassword, &result), clear);
    }
}

TEST(TavricCrypto, EncryptionRefusesBadPasswordsShortInputsAndNullBytes)
{
    const std::vector<uint8_t> clear = bytesOf("some clear bytes");
    int result = 0;
    // An empty password, an odd number of hex digits, an even number of characters that are not
    // all hex, and no password at all.
    for (const char* password : {"", "ABC", "XYZ1", static_cast<const char*>(nullptr)})
    {
        encrypt(clear, password, &result);
        EXPECT_EQ(result, TAVRIC_RESULT_GENERAL_FAILURE) << (password != nullptr ? password : "null");
    }
    const std::vector<uint8_t> encrypted = encrypt(clear, kBundlePassword, &result);
    ASSERT_EQ(result, 48);
    // 0 and 31 lie below 32, the size of the smallest encrypted text. 40 is long enough, but it is
    // not a multiple of the 16-byte block.
    for (size_t length : {size_t{0}, size_t{31}, size_t{40}})
    {
        decrypt(std::vector<uint8_t>(encrypted.begin(), encrypted.begin() + static_cast<long>(length)), kBundlePassword,
                &result);
        EXPECT_EQ(result, TAVRIC_RESULT_GENERAL_FAILURE) << length;
    }

    uint8_t out[64] = {};
    EXPECT_EQ(tavricEncrypt(nullptr, 16, out, kBundlePassword), TAVRIC_RESULT_GENERAL_FAILURE);
    // 48 is a length that decryption would accept, so only the null pointer can be the reason for
    // the failure.
    EXPECT_EQ(tavricDecrypt(nullptr, 48, out, kBundlePassword), TAVRIC_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(tavricEncrypt(clear.data(), clear.size(), nullptr, kBundlePassword), TAVRIC_RESULT_GENERAL_FAILURE);
    // A count whose result could not be returned as an int.
    EXPECT_EQ(tavricEncrypt(clear.data(), static_cast<size_t>(INT_MAX), out, kBundlePassword),
              TAVRIC_RESULT_GENERAL_FAILURE);
    // A null input is allowed when the count is 0. The result is the same as for any empty input:
    // the IV and one block of padding.
    EXPECT_EQ(tavricEncrypt(nullptr, 0, out, kBundlePassword), 32);
}

// Gives each test an open certificate store with one element, "signer", made of the leaf
// certificate and its key. The library calls take no store handle, so the store is state of the
// whole process and has to be closed before the next test creates its own.
class TavricSignatures : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(tavricCreateCertStore(dir.file("store.tcs").c_str(), kBundlePassword), TAVRIC_RESULT_OK);
        ASSERT_EQ(tavricSetCertStoreCertificatePem("signer", chain.leaf.certificatePem.c_str(),
                                                   chain.leaf.keyPem.c_str(), ""),
                  TAVRIC_RESULT_OK);
    }
    // GoogleTest calls this even after a failed assertion in SetUp or the test, and before the
    // members are destroyed, so the directory still exists while the store closes.
    void TearDown() override { tavricCloseCertStore(); }

    // Returns a copy of the library's text, so a later library call cannot change a signature the
    // test still holds. The temporary JSON text lives until the call has returned.
    std::string sign(const std::string& data, const nlohmann::json& certificate)
    {
        return tavricGenerateSignature(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                       certificate.dump().c_str());
    }
    static int verify(const std::string& data, const std::string& signature)
    {
        return tavricVerifySignature(reinterpret_cast<const uint8_t*>(data.data()), data.size(), signature.c_str());
    }

    CryptoTest::TempDir dir;
    // The leaf pair is what the store holds. The root pair serves as a second, valid signer whose
    // certificate and key belong together but not to the leaf.
    CryptoTest::Chain chain;
};

TEST_F(TavricSignatures, AStoreElementSignsAndOnlyTheSameBytesVerify)
{
    const std::string data = "the bytes that were signed";
    const std::string signature = sign(data, certificateJson("@certstore://signer", "@certstore://signer"));
    ASSERT_FALSE(signature.empty());
    const nlohmann::json parsed = nlohmann::json::parse(signature);
    // The answer carries the certificate itself and not the reference it was requested with, so it
    // can be verified without this store.
    EXPECT_EQ(parsed["certificate"], chain.leaf.certificatePem);
    EXPECT_EQ(verify(data, signature), TAVRIC_RESULT_OK);
    std::string changed = data;
    // Flips a single bit and keeps the length, so the content alone makes the difference.
    changed[3] ^= 0x01;
    EXPECT_EQ(verify(changed, signature), TAVRIC_RESULT_GENERAL_FAILURE);

    // Inline PEM and files sign the same way; the signature is upper-case hex.
    const std::string keyFile = dir.write("signer.key", chain.leaf.keyPem);
    // The two values are resolved independently: here the certificate is inline while the key
    // comes from a file.
    const std::string fromFile = sign(data, certificateJson(chain.leaf.certificatePem, "@file://" + keyFile));
    ASSERT_FALSE(fromFile.empty());
    const std::string hex = nlohmann::json::parse(fromFile)["signature"];
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(verify(data, fromFile), TAVRIC_RESULT_OK);

    // A signer pinned by the store: a signature by another key does not verify against it.
    nlohmann::json pinned =
        nlohmann::json::parse(sign(data, certificateJson(chain.root.certificatePem, chain.root.keyPem)));
    // Shows first that the signature is good with its own certificate. The next check then changes
    // nothing but the certificate.
    EXPECT_EQ(verify(data, pinned.dump()), TAVRIC_RESULT_OK);
    // The reference resolves to the leaf certificate, whose key did not sign. The certificate is
    // found, so the answer is a general failure and not invalid parameters.
    pinned["certificate"] = "@certstore://signer";
    EXPECT_EQ(verify(data, pinned.dump()), TAVRIC_RESULT_GENERAL_FAILURE);

    // Without an element, a key or bytes, nothing is signed.
    EXPECT_EQ(sign(data, certificateJson("@certstore://absent", "@certstore://absent")), "");
    EXPECT_EQ(sign(data, certificateJson(chain.leaf.certificatePem, "")), "");
    const std::string json = certificateJson(chain.leaf.certificatePem, chain.leaf.keyPem).dump();
    // A null pointer with a length is refused, while the next line signs a null pointer with
    // length 0 as empty data.
    EXPECT_STREQ(tavricGenerateSignature(nullptr, 5, json.c_str()), "");
    EXPECT_NE(std::string(tavricGenerateSignature(nullptr, 0, json.c_str())), "");
}

TEST_F(TavricSignatures, AKeyOfAnotherCertificateSignsNothing)
{
    const std::string data = "data";
    const std::string keyFile = dir.write("root.key", chain.root.keyPem);
    // SetUp has already called the library by now, so the logger the library installs at its first
    // use no longer replaces this one.
    CryptoTest::LoggerScope log;
    // Mixes the leaf and root pairs through each source: both inline, a store certificate with a
    // key file, and an inline certificate with a store key. Each value is valid alone; only the
    // pair is wrong.
    for (const nlohmann::json& request : {certificateJson(chain.leaf.certificatePem, chain.root.keyPem),
                                          certificateJson("@certstore://signer", "@file://" + keyFile),
                                          certificateJson(chain.root.certificatePem, "@certstore://signer")})
    {
        // JSON objects are written in key order, so "certificate" comes first. The first 80
        // characters of an inline request end inside the certificate and keep the key out of the
        // test output.
        EXPECT_EQ(sign(data, request), "") << request.dump().substr(0, 80);
    }
    EXPECT_EQ(log.logger.count("tavricGenerateSignature: cannot use the certificate and key: the private key does not "
                                     "belong to the certificate"), 3);
    // The matching pair still signs after three refusals, so a refused request leaves the store's
    // element usable.
    EXPECT_NE(sign(data, certificateJson("@certstore://signer", "@certstore://signer")), "");
}

// A key whose private part no longer matches its public part still matches its certificate, and
// signed what the certificate never verifies (-4); it signs nothing now, with a line saying why.
TEST(TavricKeyCheck, AKeyWithAChangedPrivatePartSignsNothing)
{
    // Loads the library's own logger before the scoped one, which it would otherwise replace.
    tavricSetLoggingOutputOverride(nullptr);
    const std::string data = "data";
    // The check of the private part has to hold for both kinds of key, so each is made, damaged
    // and tried in turn.
    for (EVP_PKEY* (*make)() : {CryptoTest::makeEcKey, CryptoTest::makeRsaKey})
    {
        CryptoTest::Issued signer;
        CryptoTest::issue(signer, make(), "/CN=signer", nullptr, false);
        SCOPED_TRACE(EVP_PKEY_get0_type_name(signer.key));
        const std::string changed = CryptoTest::pemWithChangedPrivatePart(signer.key);
        ASSERT_FALSE(changed.empty());
        // Without a real change the refusal below would prove nothing about the private part.
        ASSERT_NE(changed, signer.keyPem);
        // Made anew for each key type, so the count of 1 below covers this round alone.
        CryptoTest::LoggerScope log;
        EXPECT_STREQ(tavricGenerateSignature(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                             certificateJson(signer.certificatePem, changed).dump().c_str()),
                     "");
        EXPECT_EQ(log.logger.count("tavricGenerateSignature: cannot use the certificate and key: the private key is "
                                   "invalid: its private part does not match its public part"),
                  1);
        // The words stand in the header line of a PEM key, so their absence shows that the refused
        // key was not copied into the log.
        EXPECT_FALSE(log.logger.saw("PRIVATE KEY"));

        // The counterpart: the same certificate with its unchanged key signs, so the refusal above
        // came from the changed part alone.
        const std::string signature =
            tavricGenerateSignature(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                    certificateJson(signer.certificatePem, signer.keyPem).dump().c_str());
        ASSERT_FALSE(signature.empty());
        EXPECT_EQ(tavricVerifySignature(reinterpret_cast<const uint8_t*>(data.data()), data.size(), signature.c_str()),
                  TAVRIC_RESULT_OK);
    }
}

TEST_F(TavricSignatures, BadSignatureTextsAreRefusedAndKeysNeverLogged)
{
    const std::string data = "data";
    const nlohmann::json good =
        nlohmann::json::parse(sign(data, certificateJson(chain.leaf.certificatePem, chain.leaf.keyPem)));
    struct Case
    {
        std::string signatureJson;
        int expected;
    };
    // The code tells how far verification got. Unreadable JSON or a certificate that cannot be
    // resolved gives invalid parameters; with a usable certificate, a signature that is not hex or
    // is empty gives a general failure.
    const Case cases[] = {
        {"not json", TAVRIC_RESULT_INVALID_PARAMETERS},
        {"", TAVRIC_RESULT_INVALID_PARAMETERS},
        {nlohmann::json{{"certificate", ""}, {"signature", good["signature"]}}.dump(),
         TAVRIC_RESULT_INVALID_PARAMETERS},
        {nlohmann::json{{"certificate", "@certstore://absent"}, {"signature", good["signature"]}}.dump(),
         TAVRIC_RESULT_INVALID_PARAMETERS},
        {nlohmann::json{{"certificate", good["certificate"]}, {"signature", "XYZ"}}.dump(),
         TAVRIC_RESULT_GENERAL_FAILURE},
        {nlohmann::json{{"certificate", good["certificate"]}, {"signature", ""}}.dump(), TAVRIC_RESULT_GENERAL_FAILURE},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(verify(data, c.signatureJson), c.expected) << c.signatureJson;
    }
    // The length and signature fit the signed text "data", so the null pointer is all that is
    // wrong.
    EXPECT_EQ(tavricVerifySignature(nullptr, 4, good.dump().c_str()), TAVRIC_RESULT_GENERAL_FAILURE);

    CryptoTest::LoggerScope log;
    // The closing brace is missing and the PEM's line breaks stand raw inside the string, so
    // parsing fails on a text that contains a private key. An error message quoting its input
    // would put that key into the log.
    const std::string broken = "{\"certificate\":\"x\",\"key\":\"" + chain.leaf.keyPem + "\"";
    EXPECT_STREQ(tavricGenerateSignature(reinterpret_cast<const uint8_t*>(data.data()), data.size(), broken.c_str()),
                 "");
    EXPECT_TRUE(log.logger.saw("cannot deserialize"));
    EXPECT_FALSE(log.logger.saw("PRIVATE KEY"));
}

TEST_F(TavricSignatures, FilesNamedInSignatureJsonAreReadOnlyWhenRegularAndSmall)
{
    const std::string data = "data";
    const nlohmann::json good =
        nlohmann::json::parse(sign(data, certificateJson(chain.leaf.certificatePem, chain.leaf.keyPem)));
    // Works on a copy of a good signature, so every check below differs from a verifying one in
    // the certificate reference alone.
    auto withCertificate = [&](const std::string& certificate) {
        nlohmann::json changed = good;
        changed["certificate"] = certificate;
        return changed.dump();
    };
    const std::string file = dir.write("signer.crt", chain.leaf.certificatePem);
    EXPECT_EQ(verify(data, withCertificate("@" + file)), TAVRIC_RESULT_OK);
    EXPECT_EQ(verify(data, withCertificate("@file://" + file)), TAVRIC_RESULT_OK);

    // A FIFO would block the read until someone wrote to it; it is refused at once.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(verify(data, withCertificate("@" + fifo)), TAVRIC_RESULT_INVALID_PARAMETERS);
    // A character device that never ends: reading it to its end would not return.
    EXPECT_EQ(verify(data, withCertificate("@/dev/zero")), TAVRIC_RESULT_INVALID_PARAMETERS);
    // The certificate is still valid PEM at the start, followed by 1048576 line breaks, so the
    // size is the reason for the refusal.
    const std::string large = dir.write("large.crt", chain.leaf.certificatePem + std::string(1024 * 1024, '\n'));
    EXPECT_EQ(verify(data, withCertificate("@" + large)), TAVRIC_RESULT_INVALID_PARAMETERS);
    // A file that names another file is not followed.
    const std::string pointer = dir.write("pointer.crt", "@" + file);
    EXPECT_EQ(verify(data, withCertificate("@" + pointer)), TAVRIC_RESULT_INVALID_PARAMETERS);
}

TEST(TavricSignedWave, ATimelineRecordingVerifiesAndDescribesItselfAndOneChangedByteFails)
{
    // The library installs its own logger at its first use. Were that inside the store's scoped
    // logger, the scope's end would put the previous one back, and later tests of the same process
    // would log past the library's output override. This call loads it and changes nothing.
    tavricSetLoggingOutputOverride(nullptr);
    TimelineTest::Store store(true);
    ReferencePtr<Timeline> timeline = store.start().allocateTimeline("grp", "Group");
    ReferencePtr<TimelineEvent> event =
        timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etAudio, TimelineEvent::atAudio,
                                ConfigurationObjects::TimelineEvent::dirTransmitted, 0);
    // 8000 Hz and one channel make the 8000 samples below one second, or 16000 bytes of data. The
    // search for the data chunk relies on that size.
    event->getAudioBuffer()->setFormat(8000, 1);
    std::vector<int16_t> samples(8000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(i * 13);
    event->writeAudio(samples.data(), samples.size());
    event->commit();
    // The recording is read from disk from here on, so the store's pending work has to be finished
    // first.
    store.drain();
    const std::string path = event->getUri().substr(7);

    EXPECT_EQ(tavricVerifyRiff(path.c_str()), TAVRIC_RESULT_OK);
    const nlohmann::json described = nlohmann::json::parse(tavricGetRiffDescriptor(path.c_str()));
    EXPECT_EQ(described["file"], path);
    EXPECT_EQ(described["verified"], true);
    EXPECT_EQ(described["channels"], 1);
    EXPECT_EQ(described["sampleCount"], 8000);
    EXPECT_EQ(described["meta"], store.metadataOf(event->getId()));
    EXPECT_EQ(described["certPem"], TimelineTest::certificate().certificatePem);
    EXPECT_NE(described["certDescriptor"]["subject"].get<std::string>().find("timeline test"), std::string::npos);
    EXPECT_FALSE(described["signature"].get<std::string>().empty());

    // One sample byte changed near the end of the data.
    std::vector<uint8_t> bytes = CryptoTest::readFile(path);
    const std::string changed = path + ".changed.wav";
    // Looks for the chunk tag with its little-endian size, 0x3E80 = 16000, so the word "data"
    // elsewhere in the file does not match. The explicit length 8 is needed because the text
    // contains zero bytes.
    const size_t dataAt = std::string(bytes.begin(), bytes.end()).find(std::string("data\x80\x3e\0\0", 8));
    ASSERT_NE(dataAt, std::string::npos);
    // Skips the 4-byte tag and 4-byte size; 15999 is then the last byte of the data, the high byte
    // of the last sample.
    bytes[dataAt + 8 + 15999] ^= 0x01;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is verified.
    std::ofstream(changed, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(tavricVerifyRiff(changed.c_str()), TAVRIC_RESULT_GENERAL_FAILURE);
    // A failed verification does not stop the description: the file is still parsed and only
    // "verified" turns false.
    const nlohmann::json tampered = nlohmann::json::parse(tavricGetRiffDescriptor(changed.c_str()));
    EXPECT_EQ(tampered["verified"], false);
    EXPECT_EQ(tampered["sampleCount"], 8000);
}

TEST(TavricSignedWave, UnsignedAndMissingFilesDoNotVerify)
{
    CryptoTest::TempDir dir;
    const std::string unsigned_ = dir.file("unsigned.wav");
    const int16_t samples[] = {1, 2, 3, 4};
    // The file is well formed and has metadata but no signature, so the descriptor can fill in its
    // fields and still report it as not verified.
    ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(unsigned_.c_str(), 2, 8000, samples, 4, "{\"a\":1}", nullptr));
    EXPECT_EQ(tavricVerifyRiff(unsigned_.c_str()), TAVRIC_RESULT_GENERAL_FAILURE);
    const nlohmann::json described = nlohmann::json::parse(tavricGetRiffDescriptor(unsigned_.c_str()));
    EXPECT_EQ(described["verified"], false);
    EXPECT_EQ(described["channels"], 2);
    EXPECT_EQ(described["meta"], "{\"a\":1}");
    EXPECT_EQ(described["certPem"], "");

    const std::string missing = dir.file("missing.wav");
    EXPECT_EQ(tavricVerifyRiff(missing.c_str()), TAVRIC_RESULT_GENERAL_FAILURE);
    // The descriptor of an empty path supplies the default fields. A missing file must give the
    // same ones, with only its own path put in.
    nlohmann::json expected = nlohmann::json::parse(tavricGetRiffDescriptor(""));
    expected["file"] = missing;
    EXPECT_EQ(nlohmann::json::parse(tavricGetRiffDescriptor(missing.c_str())), expected);
    // Comparing two descriptors would also pass if both had wrong defaults, so the values
    // themselves are checked here.
    EXPECT_EQ(expected["verified"], false);
    EXPECT_EQ(expected["sampleCount"], 0);
    EXPECT_EQ(expected["meta"], "");
}

// The switch is once per process and cannot be undone, so it runs in a child.
TEST(TavricFips, SwitchFailsCleanlyOnceAndCryptoGoesOn)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        CryptoTest::LoggerScope log;
        // Assertions failing in the child would not reach the parent's test, so each check owns
        // one bit and the exit status carries them. All six add up to 63, which fits the status;
        // 12 would mean that checks 4 and 8 failed.
        int failures = 0;
        failures |= tavricIsCryptoFipsValidated() == 0 ? 0 : 1;
        failures |= tavricSetFipsCrypto("") == TAVRIC_RESULT_INVALID_PARAMETERS ? 0 : 2;
        failures |=
            tavricSetFipsCrypto("{\"enabled\":true,\"path\":\"/no/such/provider\"}") == TAVRIC_RESULT_GENERAL_FAILURE
                ? 0
                : 4;
        // Without "enabled" the path is still tried and fails, just as with "enabled" set to true.
        failures |= tavricSetFipsCrypto("{\"path\":\"/no/such/provider\"}") == TAVRIC_RESULT_GENERAL_FAILURE ? 0 : 8;
        // The failed attempts must not leave the process reporting a validated provider.
        failures |= tavricIsCryptoFipsValidated() == 0 ? 0 : 16;
        uint8_t out[48];
        const uint8_t clear[16] = {};
        // 16 clear bytes need 16 for the IV and 32 for the padded blocks, exactly the size of the
        // buffer.
        failures |= tavricEncrypt(clear, sizeof(clear), out, kBundlePassword) == 48 ? 0 : 32;
        // Leaves without running exit handlers or flushing inherited output buffers, so the child
        // does not repeat the parent's test output.
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to decode, so this has to hold before the bits
    // are read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
