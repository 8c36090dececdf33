/*
 * Checks the on-disk format of the certificate store and how CertStore behaves around it. Files
 * come both from CertStore and from helpers that assemble header, digest and encrypted body by
 * hand, so reader and writer are not tested only against each other. The layout behind the offsets
 * is: 16 magic bytes, the version at 32, the salt at 50-65, a SHA-256 digest at 66-97, then IV and
 * ciphertext from 98. Results are judged by return values, file bytes and the captured log
 * messages.
 */
#include <gtest/gtest.h>

#include <openssl/pkcs12.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "TavricTestPaths.h"
#include "shared/CryptoTestSupport.h"
#include "shared/crypto/CertStore.h"
#include "shared/crypto/Crypto.h"
#include "shared/crypto/CryptoConstants.h"
#include "shared/util/Utils.h"

using CryptoTest::readFile;

namespace
{
    constexpr const char* PASSWORD = "A1B2C3D4";

    // Gives each test its own log capture, temporary directory and certificate chain. Members are
    // built in declaration order, so dir has to stay above path, whose initializer calls it.
    struct CertStoreFile : ::testing::Test
    {
        CryptoTest::LoggerScope log;
        CryptoTest::TempDir dir;
        CryptoTest::Chain chain;
        std::string path = dir.file("store.tcs");

        // Replaces the whole store file. The stream is a temporary destroyed at the end of the
        // statement, so the data is flushed and closed before a store opens the path.
        void writeBytes(const std::vector<uint8_t>& bytes)
        {
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    };

    // Trailing line ends are removed so that a digest or key can be pasted into the next command.
    // The status check is EXPECT because gtest's fatal assertions cannot be used in a function
    // that returns a value.
    std::string shell(const std::string& command)
    {
        int status = 0;
        std::string out = CryptoTest::run(command, &status);
        EXPECT_EQ(0, status) << command;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }

    // The key text of a store: baseline with bytes 11 and 12 exchanged, password, salt.
    std::string keyText(const std::vector<uint8_t>& file, const std::string& password)
    {
        std::string baseline = CryptoConstants::CERTSTORE_KEY_BASELINE_HEX;
        // Byte 11 is hex characters 22-23 and byte 12 is 24-25, so AABB at position 22 becomes
        // BBAA.
        std::swap_ranges(baseline.begin() + 22, baseline.begin() + 24, baseline.begin() + 24);
        // The salt is read from the file, so a caller that builds one must fill in bytes 50-65
        // before asking for the key text.
        return baseline + password + Utils::bytesToHexString(file.data() + 50, 16);
    }

    // A store file around any body text, written with the primitives rather than the store.
    std::vector<uint8_t> storeFileWithBody(const std::string& json, const std::string& password)
    {
        std::vector<uint8_t> file(CertStore::HEADER_SIZE, 0);
        memcpy(file.data(), "Tavric CertStore", 16);
        file[32] = 1;
        for (int i = 0; i < 16; i++)
            file[50 + i] = static_cast<uint8_t>(i + 1);
        uint8_t* key = nullptr;
        EXPECT_TRUE(Crypto::aesKeyFromPasswordhexString(keyText(file, password).c_str(), &key));
        std::unique_ptr<Crypto::Transformer> encryptor(
            Crypto::newEncryptor(Crypto::Transformer::algAes256Cbc, key, 256));
        delete[] key;
        // The body is a 16-byte IV plus the text padded by 1 to 16 bytes, so 32 spare bytes are
        // enough. A 20-byte text gives 16 + 32 = 48 bytes in a 52-byte buffer, and resize() cuts
        // the rest.
        std::vector<uint8_t> body(json.size() + 32);
        body.resize(encryptor->transform(reinterpret_cast<const uint8_t*>(json.data()), json.size(), 0, body.data()));
        Crypto::Digester digester;
        digester.open();
        // The digest covers bytes 0-65 and the encrypted body, skipping its own field. It needs no
        // password, so a file with a wrong key or bad content still passes it and reaches the
        // later checks.
        digester.add(file.data(), 66);
        digester.add(body.data(), body.size());
        digester.finalize();
        memcpy(file.data() + 66, digester.getDigest(), 32);
        file.insert(file.end(), body.begin(), body.end());
        return file;
    }

    // Imitates a write that breaks off: half of the data really reaches the descriptor, yet both
    // branches return -1. The caller is left with a partly written file to deal with.
    ssize_t shortWrite(int fd, const void* data, size_t length) { return write(fd, data, length / 2) > 0 ? -1 : -1; }
}

TEST(CertStoreGolden, OpensAFileWrittenByIndependentCode)
{
    CryptoTest::LoggerScope log;
    CertStore store;
    const std::string golden = std::string(TAVRIC_TEST_DATA_DIR) + "/golden.certstore";
    ASSERT_TRUE(store.load(golden.c_str(), "C0FFEE"));
    ConfigurationObjects::CertStoreDescriptor descriptor;
    ASSERT_TRUE(store.getDescriptor(&descriptor, false));
    EXPECT_EQ("{0b9b2f4e-3c1d-4e5f-8a6b-7c8d9e0f1a2b}", descriptor.id);
    EXPECT_EQ(1, descriptor.version);
    ASSERT_EQ(1u, descriptor.certificates.size());
    EXPECT_EQ("golden", descriptor.certificates[0].id);
    EXPECT_TRUE(descriptor.certificates[0].hasPrivateKey);
    ASSERT_EQ(1u, descriptor.kvp.size());
    EXPECT_EQ("v", descriptor.kvp[0].value);
    std::string id;
    EXPECT_TRUE(store.getIdOfElementWithTag("two", id));
    EXPECT_EQ("golden", id);

    // Only the last password digit differs, and the digest does not depend on the password. A
    // wrong key usually breaks the CBC padding, but for roughly one key in 256 the padding looks
    // valid and the garbage fails as content instead, so either message is accepted.
    EXPECT_FALSE(store.load(golden.c_str(), "C0FFEF"));
    EXPECT_TRUE(log.logger.saw("Cannot decrypt certstore") || log.logger.saw("CertStore is corrupted"));
}

TEST_F(CertStoreFile, LayoutReadByTheOpensslCommandLine)
{
    CertStore store;
    ASSERT_TRUE(store.create(path.c_str(), PASSWORD));
    ASSERT_TRUE(store.putElementsFromPem("leaf", chain.leaf.certificatePem.c_str(), chain.leaf.keyPem.c_str(), "x"));
    const auto file = readFile(path);
    ASSERT_GT(file.size(), CertStore::HEADER_SIZE + 16);
    EXPECT_EQ(0, memcmp(file.data(), "Tavric CertStore", 16));
    EXPECT_EQ(1, file[32]);
    EXPECT_EQ(0, file[33]);
    for (size_t i : {16u, 31u, 34u, 49u})
        EXPECT_EQ(0, file[i]) << i;

    // Digest: SHA-256 of bytes 0-65 followed by the body.
    const std::string f = path;
    // head takes bytes 0-65. tail counts from 1, so +99 starts at offset 98, the first byte after
    // the digest field.
    const std::string digest =
        shell("(head -c 66 " + f + "; tail -c +99 " + f + ") | openssl dgst -sha256 -r | cut -d' ' -f1");
    EXPECT_EQ(Utils::bytesToHexString(file.data() + 66, 32),
              Utils::bytesToHexString(CryptoTest::fromHex(digest).data(), 32));

    // Body: IV then AES-256-CBC under PBKDF2-HMAC-SHA1 of the decoded key text.
    const std::string salt =
        Utils::bytesToHexString(reinterpret_cast<const uint8_t*>(CryptoConstants::KEY_DERIVATION_SALT), 36);
    // The PBKDF2 salt is a 36-byte constant; the salt that varies per file sits at the end of the
    // key text and is passed as part of the password. tr removes the colons openssl prints between
    // bytes, which -K would not accept.
    const std::string key =
        shell("openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt hexpass:" + keyText(file, PASSWORD) +
              " -kdfopt hexsalt:" + salt + " -kdfopt iter:15000 PBKDF2 | tr -d ':'");
    const std::string iv = Utils::bytesToHexString(file.data() + 98, 16);
    // Ciphertext starts at 98 + 16 = 114, which is 115 when counting from 1. openssl is last in
    // the pipe, so shell() sees its exit status and notices bad padding.
    const std::string json = shell("tail -c +115 " + f + " | openssl enc -d -aes-256-cbc -K " + key + " -iv " + iv);
    EXPECT_EQ(0u, json.find("{\"certificates\":[{\"certificatePem\":\"-----BEGIN CERTIFICATE-----"));
    EXPECT_NE(std::string::npos, json.find("\"id\":\"leaf\""));

    struct stat info;
    ASSERT_EQ(0, stat(path.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
}

// Covers the two sizes around the header. At 97 bytes the file is refused for its size; at exactly
// 98, with a digest over bytes 0-65 alone, it loads as a store without elements.
TEST_F(CertStoreFile, SizesAndTheEmptyHeader)
{
    std::vector<uint8_t> file(CertStore::HEADER_SIZE, 0);
    memcpy(file.data(), "Tavric CertStore", 16);
    file[32] = 1;
    writeBytes(std::vector<uint8_t>(file.begin(), file.end() - 1));
    CertStore store;
    EXPECT_FALSE(store.load(path.c_str(), PASSWORD));
    EXPECT_TRUE(log.logger.saw("Invalid certstore file size"));

    Crypto::Digester digester;
    digester.open();
    digester.add(file.data(), 66);
    digester.finalize();
    memcpy(file.data() + 66, digester.getDigest(), 32);
    writeBytes(file);
    ASSERT_TRUE(store.load(path.c_str(), PASSWORD));
    ConfigurationObjects::CertStoreDescriptor descriptor;
    EXPECT_TRUE(store.getDescriptor(&descriptor, true));
    EXPECT_TRUE(descriptor.certificates.empty());
}

TEST_F(CertStoreFile, EveryChangedByteIsRefused)
{
    CertStore store;
    ASSERT_TRUE(store.create(path.c_str(), PASSWORD));
    ASSERT_TRUE(store.putElementsFromPem("leaf", chain.leaf.certificatePem.c_str(), nullptr, "x"));
    const auto original = readFile(path);
    // Magic and version errors have messages of their own, so those bytes are judged before the
    // digest. Byte 32 turns from 1 to 0. Offsets 16, 33 and 40 have no such message and are caught
    // by the digest.
    struct
    {
        size_t offset;
        const char* message;
    } cases[] = {{0, "Not an Tavric CertStore"},        {15, "Not an Tavric CertStore"},
                 {32, "Unsupported certstore version"}, {16, "CertStore has been corrupted"},
                 {33, "CertStore has been corrupted"},  {40, "CertStore has been corrupted"},
                 {50, "CertStore has been corrupted"},  {65, "CertStore has been corrupted"},
                 {66, "CertStore has been corrupted"},  {97, "CertStore has been corrupted"},
                 {98, "CertStore has been corrupted"},  {original.size() - 1, "CertStore has been corrupted"}};
    for (const auto& c : cases)
    {
        auto damaged = original;
        damaged[c.offset] ^= 0x01;
        writeBytes(damaged);
        log.logger.reset();
        CertStore reader;
        EXPECT_FALSE(reader.load(path.c_str(), PASSWORD)) << c.offset;
        EXPECT_TRUE(log.logger.saw(c.message)) << c.offset;
        EXPECT_FALSE(reader.putElementTags("leaf", "y")) << "an invalid store must not save";
    }
}

// An empty password is accepted with a log entry. The other two texts must fail: 00 adds a zero
// byte to the key material, and ABC has an odd number of hex digits. The reader loads again later,
// so a refused load does not spoil the object.
TEST_F(CertStoreFile, PasswordsAndSalts)
{
    CertStore store;
    ASSERT_TRUE(store.create(path.c_str(), ""));
    EXPECT_TRUE(log.logger.saw("empty password"));
    ASSERT_TRUE(store.putElementsFromPem("leaf", chain.leaf.certificatePem.c_str(), nullptr, nullptr));
    CertStore reader;
    EXPECT_TRUE(reader.load(path.c_str(), ""));
    EXPECT_FALSE(reader.load(path.c_str(), "00"));
    EXPECT_FALSE(reader.load(path.c_str(), "ABC"));
    EXPECT_TRUE(log.logger.saw("Password failure"));

    // Two saves of the same content share only the fixed part of the header.
    const auto first = readFile(path);
    ASSERT_TRUE(store.save());
    const auto second = readFile(path);
    EXPECT_EQ(0, memcmp(first.data(), second.data(), 50));
    EXPECT_NE(0, memcmp(first.data() + 50, second.data() + 50, 16));
    EXPECT_NE(0, memcmp(first.data() + 66, second.data() + 66, 32));
    EXPECT_NE(0, memcmp(first.data() + 98, second.data() + 98, 16));
    // The older copy opens too, because the salt comes from the file being loaded and not from the
    // latest save.
    writeBytes(first);
    EXPECT_TRUE(reader.load(path.c_str(), ""));

    // Another deployment's baseline opens only its own files.
    CertStore other;
    // The text stands for 64 bytes of 0xEE. Exchanging bytes 11 and 12 leaves it unchanged. It has
    // to be set before load(), which derives the key.
    other.setKeyBaselineHex(std::string(128, 'E').c_str());
    EXPECT_FALSE(other.load(path.c_str(), ""));
}

TEST_F(CertStoreFile, FailedWritesLeaveTheOldFile)
{
    CertStore store;
    ASSERT_TRUE(store.create(path.c_str(), PASSWORD));
    ASSERT_TRUE(store.putElementsFromPem("leaf", chain.leaf.certificatePem.c_str(), nullptr, "old"));
    const auto before = readFile(path);

    // The replacement is set on the class and not on one store, so it stays active until the
    // nullptr call below; the later save() depends on that.
    CertStore::setWriteFunctionForTesting(shortWrite);
    EXPECT_FALSE(store.putElementTags("leaf", "new"));
    CertStore::setWriteFunctionForTesting(nullptr);
    EXPECT_TRUE(log.logger.saw("Cannot write to"));
    EXPECT_TRUE(log.logger.saw("General failure while trying to save tags for 'leaf'"));
    EXPECT_EQ(before, readFile(path));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        entries++;
    EXPECT_EQ(1u, entries) << "no temporary file is left behind";

    // The change stays in memory and reaches the file with the next save.
    ASSERT_TRUE(store.save());
    CertStore reader;
    ASSERT_TRUE(reader.load(path.c_str(), PASSWORD));
    EXPECT_EQ(1u, reader.getIdsOfElementsWithTag("new").size());

    // A directory the store cannot create files in.
    CertStore elsewhere;
    // Directories cannot be created under /proc, even by root, so this fails whatever user runs
    // the test.
    EXPECT_FALSE(elsewhere.create("/proc/tavric-no-such-dir/store.tcs", PASSWORD));
    EXPECT_TRUE(log.logger.saw("Cannot open '/proc/tavric-no-such-dir/store.tcs' for writing"));
}

// These files have a correct digest and key, so decryption succeeds and only the content is bad.
// Saving after such a load would overwrite the unreadable elements, so the failure has to block
// later changes and saves.
TEST_F(CertStoreFile, DamagedElementListIsNeverSavedBackEmpty)
{
    const std::string body = "{\"certificates\":[{\"certificatePem\":\"" + std::string("x") +
                             "\",\"id\":\"a\"},{\"id\":\"b\"}],\"id\":\"s\",\"kvp\":[]}";
    writeBytes(storeFileWithBody(body, PASSWORD));
    const auto before = readFile(path);
    CertStore store;
    EXPECT_FALSE(store.load(path.c_str(), PASSWORD));
    EXPECT_TRUE(log.logger.saw("CertStore is corrupted"));
    EXPECT_FALSE(store.putElementsFromPem("c", chain.leaf.certificatePem.c_str(), nullptr, nullptr));
    EXPECT_FALSE(store.save());
    EXPECT_EQ(before, readFile(path));

    // An element whose certificate does not parse fails the whole file.
    writeBytes(storeFileWithBody("{\"certificates\":[{\"certificatePem\":\"x\",\"id\":\"a\"}]}", PASSWORD));
    log.logger.reset();
    EXPECT_FALSE(store.load(path.c_str(), PASSWORD));
    EXPECT_TRUE(log.logger.saw("Certificate and/or keys could not be loaded [PEM_read_bio_X509() failed] for 'a'"));

    // A body that lists nothing is a valid empty store.
    writeBytes(storeFileWithBody("{\"certificates\":[],\"kvp\":[{\"key\":\"k\",\"value\":\"v\"}]}", PASSWORD));
    EXPECT_TRUE(store.load(path.c_str(), PASSWORD));
}

TEST_F(CertStoreFile, ElementsTagsAndDescriptor)
{
    CertStore store;
    ASSERT_TRUE(store.create(path.c_str(), PASSWORD));
    // Comma, semicolon, tab and space all separate tags, so this text yields a, b, c and d.
    ASSERT_TRUE(
        store.putElementsFromPem("one", chain.leaf.certificatePem.c_str(), chain.leaf.keyPem.c_str(), "a, b;c\td"));
    ASSERT_TRUE(store.putElementsFromPem("two", chain.root.certificatePem.c_str(), nullptr, "-ca"));
    for (const char* tag : {"a", "b", "c", "d"})
        EXPECT_EQ(std::vector<std::string>{"one"}, store.getIdsOfElementsWithTag(tag)) << tag;
    // A lookup compares one whole tag, with case. The argument is not split, so b;c matches
    // neither b nor c.
    for (const char* tag : {"", "a,", " ", "A", "b;c"})
        EXPECT_TRUE(store.getIdsOfElementsWithTag(tag).empty()) << tag;
    EXPECT_EQ((std::set<std::string>{"one", "two"}), store.getSetOfIdsOfElementsWithTags({"-ca", "d", "zz"}));

    // Replacing keeps the place; no key text removes the key.
    ASSERT_TRUE(store.putElementsFromPem("one", chain.intermediate.certificatePem.c_str(), nullptr, "e"));
    ConfigurationObjects::CertStoreDescriptor descriptor;
    ASSERT_TRUE(store.getDescriptor(&descriptor, false));
    ASSERT_EQ(2u, descriptor.certificates.size());
    EXPECT_EQ("one", descriptor.certificates[0].id);
    EXPECT_FALSE(descriptor.certificates[0].hasPrivateKey);
    EXPECT_EQ("e", descriptor.certificates[0].tags);
    EXPECT_EQ("", descriptor.certificates[0].certificatePem);
    EXPECT_EQ(path, descriptor.fileName);
    ASSERT_TRUE(store.getDescriptor(&descriptor, true));
    EXPECT_EQ(chain.intermediate.certificatePem, descriptor.certificates[0].certificatePem);

    // A new store gets a braced lower-case id that later saves keep.
    ASSERT_EQ(38u, descriptor.id.size());
    EXPECT_EQ('{', descriptor.id.front());
    EXPECT_EQ(descriptor.id.npos, descriptor.id.find_first_of("ABCDEF"));
    const std::string id = descriptor.id;

    EXPECT_FALSE(store.delCert("nobody"));
    EXPECT_TRUE(log.logger.saw("Certificate 'nobody' not found"));
    EXPECT_FALSE(store.putElementTags("nobody", "x"));
    EXPECT_FALSE(store.putElementsFromPem("", chain.leaf.certificatePem.c_str(), nullptr, nullptr));
    EXPECT_FALSE(store.putElementsFromPem("bad", "not pem", nullptr, nullptr));
    EXPECT_TRUE(store.delCert("one"));

    CertStore reader;
    ASSERT_TRUE(reader.load(path.c_str(), PASSWORD));
    // The descriptor still holds two entries from before, so a count of one also shows that the
    // list is replaced and not appended to.
    ASSERT_TRUE(reader.getDescriptor(&descriptor, false));
    EXPECT_EQ(id, descriptor.id);
    ASSERT_EQ(1u, descriptor.certificates.size());
    std::string pem;
    EXPECT_TRUE(reader.loadCertificatePemIntoString("two", pem));
    EXPECT_EQ(chain.root.certificatePem, pem);
    // An element without a key is a success with empty text, which also overwrites the certificate
    // left in pem. An unknown id is a failure instead.
    EXPECT_TRUE(reader.loadPrivateKeyPemIntoString("two", pem));
    EXPECT_EQ("", pem);
    EXPECT_FALSE(reader.loadCertificatePemIntoString("one", pem));
    EXPECT_TRUE(log.logger.saw("Cannot find certificate for 'one'"));

    reader.clear();
    EXPECT_FALSE(reader.getDescriptor(&descriptor, false));
    EXPECT_TRUE(descriptor.id.empty());
    std::string tagged;
    EXPECT_FALSE(reader.getIdOfElementWithTag("-ca", tagged));
}

TEST_F(CertStoreFile, Pkcs12ElementsAndStoreReferences)
{
    CertStore store;
    ASSERT_TRUE(store.create(path.c_str(), PASSWORD));
    PKCS12* p12 = PKCS12_create("pw", "x", chain.leaf.key, chain.leaf.certificate, nullptr, NID_aes_256_cbc,
                                NID_aes_256_cbc, 2048, 2048, 0);
    unsigned char* der = nullptr;
    const int length = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    EXPECT_FALSE(store.putElementsFromP12("p12", der, static_cast<size_t>(length), "wrong", nullptr));
    EXPECT_TRUE(log.logger.saw("Certificate and/or keys could not be loaded [PKCS12_parse() failed]"));
    ASSERT_TRUE(store.putElementsFromP12("p12", der, static_cast<size_t>(length), "pw", "-enginedefault"));
    OPENSSL_free(der);

    // "@certstore://" texts resolve through the store's loaders.
    static CertStore* s_store = nullptr;
    // The static pointer lets both lambdas reach the store without capturing it. It refers to a
    // local object, so the hooks may be used only while this test runs.
    s_store = &store;
    Crypto::_ext_certStoreLoadCertificatePemIntoString = [](const char* id, std::string& pem) {
        return s_store->loadCertificatePemIntoString(id, pem);
    };
    Crypto::_ext_certStoreLoadPrivateKeyPemIntoString = [](const char* id, std::string& pem) {
        return s_store->loadPrivateKeyPemIntoString(id, pem);
    };
    uint8_t* signature = nullptr;
    size_t signatureLength = 0;
    std::string error;
    EXPECT_TRUE(Crypto::signUsingCertificateFromBuffers(reinterpret_cast<const uint8_t*>("data"), 4, "@certstore://p12",
                                                        "@certstore://p12", &signature, &signatureLength, error));
    EXPECT_TRUE(Crypto::verifyUsingCertificateFromBuffers(reinterpret_cast<const uint8_t*>("data"), 4,
                                                          chain.leaf.certificatePem.c_str(), signature, signatureLength,
                                                          error));
    delete[] signature;
    // The hooks are global and would otherwise lead later tests to a store that no longer exists.
    // Once they are set only EXPECT is used, so a failed check cannot return before this point.
    Crypto::_ext_certStoreLoadCertificatePemIntoString = nullptr;
    Crypto::_ext_certStoreLoadPrivateKeyPemIntoString = nullptr;
}
