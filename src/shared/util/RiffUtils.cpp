/*
 * Writes and reads 16-bit RIFF WAVE files that may carry metadata, a certificate and a signature.
 * Writing pushes chunks through one writer that also feeds the signer, then goes back to fill in
 * the total size. Reading makes two passes: a quick one that looks for the certificate, so that a
 * verifier can be set up, and a main one that checks the structure, feeds the verifier and
 * collects the contents. Signer and verifier must see the same bytes in the same order, so a
 * change to what one side covers needs the same change on the other.
 */
#include "shared/util/RiffUtils.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "shared/base/Logger.h"
#include "shared/crypto/SignatureInterfaces.h"
#include "shared/util/Utils.h"
#include "shared/util/UtilsFiles.h"

static_assert(std::endian::native == std::endian::little, "samples are written and read as stored in memory");

namespace
{
    constexpr const char* TAG = "RiffUtils";
    // Every chunk starts with a 4-byte id and a 4-byte little-endian size that doesn't count these
    // 8 bytes.
    constexpr size_t kChunkHeaderSize = 8;
    constexpr uint32_t kFmtSize = 16;
    constexpr const char* kPemPrefix = "-----BEGIN";

    // Drops the result of fclose, which is fine for reading and for failed writes; the successful
    // write path closes the stream itself to see that result.
    struct FileCloser
    {
        void operator()(FILE* file) const { std::fclose(file); }
    };
    using File = std::unique_ptr<FILE, FileCloser>;

    // Lowest byte first, whatever the alignment of the target: 16000 is 0x3E80 and becomes 80 3E
    // 00 00.
    void putLe32(uint8_t* out, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
        {
            out[i] = static_cast<uint8_t>(value >> (8 * i));
        }
    }

    void putLe16(uint8_t* out, uint16_t value)
    {
        out[0] = static_cast<uint8_t>(value);
        out[1] = static_cast<uint8_t>(value >> 8);
    }

    // Each byte is widened to unsigned before the shift, so a top byte of 0x80 or more doesn't
    // reach the sign bit of an int.
    uint32_t getLe32(const uint8_t* in)
    {
        return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
               (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
    }

    uint16_t getLe16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }

    // Compares exactly four bytes, so the header needs no terminator and short ids must carry
    // their trailing space, as in "fmt ".
    bool isId(const uint8_t* header, const char* id) { return std::memcmp(header, id, 4) == 0; }

    // Writes chunks, feeding every covered byte to the signer and counting what follows the
    // first 8 bytes of the file.
    class ChunkWriter
    {
    public:
        ChunkWriter(FILE* file, ISigner* signer) : _file(file), _signer(signer) {}

        // The signer gets the bytes only after fwrite has taken them, and in file order. With
        // signed_ false they still count towards the file size but stay outside the signature.
        bool write(const void* data, size_t length, bool signed_)
        {
            if (length > 0 && std::fwrite(data, 1, length, _file) != length)
            {
                return false;
            }
            if (signed_ && _signer != nullptr && length > 0)
            {
                _signer->addData(static_cast<const uint8_t*>(data), length);
            }
            _written += length;
            return true;
        }

        bool chunk(const char* id, const void* body, size_t length, bool signed_)
        {
            // The size in the header includes the pad byte, and the reader relies on that: it
            // steps by exactly the stored size and skips no extra byte. The text "{}" with its
            // terminator is 3 bytes, so the header says 4 and one zero follows.
            const size_t padded = length + (length & 1);
            if (padded > UINT32_MAX)
            {
                return false;
            }
            uint8_t header[kChunkHeaderSize];
            std::memcpy(header, id, 4);
            putLe32(header + 4, static_cast<uint32_t>(padded));
            static const uint8_t zero = 0;
            return write(header, sizeof(header), signed_) && write(body, length, signed_) &&
                   ((length & 1) == 0 || write(&zero, 1, signed_));
        }

        uint64_t written() const { return _written; }

    private:
        FILE* _file;
        // Borrowed and may be null, in which case chunks are written without being signed.
        ISigner* _signer;
        uint64_t _written = 0;
    };

    // The 16-byte PCM format body: format 1, channels, rate, bytes per second, bytes per frame,
    // bits per sample. One channel at 16000 gives 32000 bytes per second and 2 bytes per frame.
    std::string fmtBody(int channels, int sampleRate)
    {
        uint8_t body[kFmtSize];
        putLe16(body, 1);
        putLe16(body + 2, static_cast<uint16_t>(channels));
        putLe32(body + 4, static_cast<uint32_t>(sampleRate));
        // Unsigned: a rate read from a file may not fit the byte rate, which then wraps as stored.
        putLe32(body + 8, static_cast<uint32_t>(channels) * static_cast<uint32_t>(sampleRate) * 2u);
        putLe16(body + 12, static_cast<uint16_t>(channels * 2));
        putLe16(body + 14, 16);
        return std::string(reinterpret_cast<const char*>(body), sizeof(body));
    }

    // The chunks after "WAVE"; the message names what failed.
    const char* writeChunks(ChunkWriter& writer, int channels, int sampleRate, const int16_t* samples,
                            size_t sampleCount, const char* json, ISigner* signer)
    {
        // The terminator is stored with the text. On reading, the text is cut at the first zero,
        // which removes both the terminator and a possible pad byte.
        if (json != nullptr && !writer.chunk("json", json, std::strlen(json) + 1, true))
        {
            return "failed to write riff json chunk for '%s'";
        }
        const std::string fmt = fmtBody(channels, sampleRate);
        if (!writer.chunk("fmt ", fmt.data(), fmt.size(), true))
        {
            return "failed to write riff fmt chunk for '%s'";
        }
        if (!writer.chunk("data", samples, sampleCount * sizeof(int16_t), true))
        {
            return "failed to write riff data chunk for '%s'";
        }
        if (signer == nullptr)
        {
            return nullptr;
        }
        const char* certificate = signer->getCertificatePem();
        if (certificate == nullptr)
        {
            return "no certificate available for '%s'";
        }
        if (*certificate == '\0')
        {
            return "no certificate data for '%s'";
        }
        // The certificate goes in before the signature is finalized, so the signature covers it
        // too.
        if (!writer.chunk("cert", certificate, std::strlen(certificate) + 1, true))
        {
            return "failed to write riff certificate chunk for '%s'";
        }
        // Must come after the last signed chunk and before the signature is fetched, since bytes
        // added later could not be part of it.
        signer->finalize();
        if (signer->getErrorEncountered())
        {
            return "no signature available for '%s'";
        }
        const char* signature = signer->getSignatureHexString();
        if (signature == nullptr)
        {
            return "no signature generated for '%s'";
        }
        if (*signature == '\0')
        {
            return "no signature data generated for '%s'";
        }
        // Written unsigned because a signature can't cover itself; the reader likewise keeps this
        // chunk away from the verifier.
        if (!writer.chunk("sig ", signature, std::strlen(signature) + 1, false))
        {
            return "failed to write riff signature chunk for '%s'";
        }
        return nullptr;
    }

    // Reads a chunk body into a zero-terminated text.
    bool readText(FILE* file, uint32_t size, std::string& text)
    {
        // Allocates the full chunk size up front, so callers first check that size against what
        // the file holds.
        std::string body(size, '\0');
        if (size > 0 && std::fread(body.data(), 1, size, file) != size)
        {
            return false;
        }
        // Going through c_str() stops at the first zero: a 4-byte body of "{}" and two zeros
        // yields a text of length 2.
        text.assign(body.c_str());
        return true;
    }

    // The first "cert" chunk of a well-formed file, without reading anything else.
    bool scanForCertificate(FILE* file, off_t fileSize, std::string& certificate)
    {
        // Runs before the main pass because the verifier has to be initialised with the
        // certificate before it is fed, while the writer puts the certificate after the audio. It
        // logs nothing; the caller decides whether a missing certificate matters.
        uint8_t header[12];
        if (std::fread(header, 1, 12, file) != 12 || !isId(header, "RIFF") ||
            static_cast<off_t>(getLe32(header + 4)) != fileSize - 8 || !isId(header + 8, "WAVE"))
        {
            return false;
        }
        const uint32_t riffSize = getLe32(header + 4);
        for (;;)
        {
            uint8_t chunk[kChunkHeaderSize];
            // Also the normal end of the search: at the end of the file no full header is left, so
            // no certificate was found.
            if (std::fread(chunk, 1, sizeof(chunk), file) != sizeof(chunk))
            {
                return false;
            }
            const uint32_t size = getLe32(chunk + 4);
            if (size > riffSize)
            {
                return false;
            }
            if (isId(chunk, "cert"))
            {
                // One that runs past the end is no certificate; the main pass refuses the file.
                return ftello(file) + static_cast<off_t>(size) <= fileSize && readText(file, size, certificate);
            }
            // Seeking past the end of a file succeeds, so a chunk with too large a size is noticed
            // only when the next header read comes up short.
            if (fseeko(file, size, SEEK_CUR) != 0)
            {
                return false;
            }
        }
    }

    // The main pass over the chunks; on failure the message has been logged.
    class ChunkReader
    {
    public:
        ChunkReader(FILE* file, const char* path, IVerifier* verifier, bool wantSamples,
                    RiffUtils::WaveContents& contents)
            : _file(file), _path(path), _verifier(verifier), _wantSamples(wantSamples), _contents(contents)
        {}

        bool run(off_t fileSize);
        bool sawFmt() const { return _sawFmt; }
        bool sawJson() const { return _sawJson; }
        uint64_t dataBytes() const { return _dataBytes; }
        // The bytes of every "data" chunk in file order, as whole samples.
        void takeSamples(std::vector<int16_t>& samples) const
        {
            // Integer division drops an odd last byte: 5 bytes give 2 samples.
            samples.resize(_data.size() / 2);
            if (!samples.empty())
            {
                std::memcpy(samples.data(), _data.data(), samples.size() * sizeof(int16_t));
            }
        }

    private:
        // The format must hold exactly one %s, which receives the path. Returning false lets
        // callers log and leave in one statement.
        bool fail(const char* format)
        {
            TAVRIC_LOGE(TAG, format, _path);
            return false;
        }
        void feed(const void* data, size_t length)
        {
            if (_verifier != nullptr && length > 0)
            {
                _verifier->addData(static_cast<const uint8_t*>(data), length);
            }
        }
        bool chunk(const uint8_t* header, uint32_t size);
        bool dataChunk(uint32_t size);

        FILE* _file;
        const char* _path;
        IVerifier* _verifier;
        bool _wantSamples;
        // Belongs to the caller and is filled while chunks are parsed, which is why a failed read
        // leaves earlier findings in place.
        RiffUtils::WaveContents& _contents;
        bool _sawFmt = false;
        bool _sawJson = false;
        uint64_t _dataBytes = 0;
        // Raw bytes rather than samples, so that "data" chunks of odd length join without a gap:
        // two chunks of 3 bytes make 3 samples.
        std::vector<uint8_t> _data;
    };

    // Walks the file once from the start, keeping in remaining how many bytes the RIFF size still
    // allows. The stream must be at offset 0.
    bool ChunkReader::run(off_t fileSize)
    {
        // Also catches the -1 that ftello returns on failure.
        if (fileSize < 8)
        {
            return fail("'%s' has an invalid file size(1)");
        }
        uint8_t riff[kChunkHeaderSize];
        if (std::fread(riff, 1, sizeof(riff), _file) != sizeof(riff))
        {
            return fail("cannot read chunk header (RIFF) from '%s'");
        }
        // A file that isn't RIFF at all is refused without a log line, unlike the other refusals
        // in this method.
        if (!isId(riff, "RIFF"))
        {
            return false;
        }
        const uint32_t riffSize = getLe32(riff + 4);
        // The match must be exact, so both truncated files and files with bytes after the RIFF
        // body are refused. A file of 1000 bytes must state 992.
        if (static_cast<off_t>(riffSize) != fileSize - 8)
        {
            TAVRIC_LOGE(TAG, "'%s' has mismatched sizing remainingBytes=%zu, chunk.size=%u", _path,
                        static_cast<size_t>(fileSize - 8), riffSize);
            return false;
        }
        uint8_t form[4];
        if (std::fread(form, 1, sizeof(form), _file) != sizeof(form))
        {
            return fail("failed to read format FOURCC from '%s'");
        }
        if (!isId(form, "WAVE"))
        {
            return fail("format of '%s' is not WAVE");
        }
        // The signed range starts here, as in the writer. The 8 bytes before it are left out
        // because their size field is filled in only after signing.
        feed(form, sizeof(form));
        // Can't go below zero: with fewer than 4 bytes after the header, the read of the form id
        // above has already failed.
        uint64_t remaining = riffSize - 4;
        while (remaining > 0)
        {
            uint8_t header[kChunkHeaderSize];
            // One to seven leftover bytes can't hold a header and make the file invalid.
            if (remaining < sizeof(header) || std::fread(header, 1, sizeof(header), _file) != sizeof(header))
            {
                return fail("cannot read chunk header from '%s'");
            }
            remaining -= sizeof(header);
            const uint32_t size = getLe32(header + 4);
            // Keeps a chunk inside the file and thereby limits the buffers allocated from its size
            // below.
            if (size > remaining)
            {
                return fail("corruption detected in '%s'");
            }
            if (!chunk(header, size))
            {
                return false;
            }
            remaining -= size;
        }
        return true;
    }

    // Each branch that succeeds must move the stream by exactly size bytes, since run() subtracts
    // that amount and reads the next header from wherever the stream stands.
    bool ChunkReader::chunk(const uint8_t* header, uint32_t size)
    {
        // Neither header nor body is fed to the verifier, matching the unsigned write of this
        // chunk.
        if (isId(header, "sig "))
        {
            if (_contents.hasSignature)
            {
                TAVRIC_LOGE(TAG, "duplicate 'esig' chunk from %s", _path);
                return false;
            }
            if (size == 0)
            {
                return fail("corrupted sig element '%s'");
            }
            if (!readText(_file, size, _contents.signatureHex))
            {
                TAVRIC_LOGE(TAG, "failed to read 'sig' chunk from %s", _path);
                return false;
            }
            _contents.hasSignature = true;
            return true;
        }
        if (isId(header, "json"))
        {
            // The header is part of the signed bytes, so it is fed before the body. The duplicate
            // check may follow, because a failure ends the whole read.
            feed(header, kChunkHeaderSize);
            if (_sawJson)
            {
                TAVRIC_LOGE(TAG, "duplicate 'json' chunk from %s", _path);
                return false;
            }
            if (size == 0)
            {
                return fail("corrupted json element '%s'");
            }
            std::string body(size, '\0');
            if (std::fread(body.data(), 1, size, _file) != size)
            {
                TAVRIC_LOGE(TAG, "failed to read 'json' chunk from %s", _path);
                return false;
            }
            feed(body.data(), size);
            _sawJson = true;
            _contents.hasJson = true;
            _contents.json.assign(body.c_str());
            return true;
        }
        if (isId(header, "fmt "))
        {
            feed(header, kChunkHeaderSize);
            if (_sawFmt)
            {
                TAVRIC_LOGE(TAG, "duplicate 'fmt' chunk from %s", _path);
                return false;
            }
            uint8_t body[kFmtSize];
            // Exactly 16 bytes are accepted, which is also what the fixed buffer above holds.
            if (size != kFmtSize)
            {
                TAVRIC_LOGE(TAG, "invalid 'fmt' chunk size from %s", _path);
                return false;
            }
            if (std::fread(body, 1, sizeof(body), _file) != sizeof(body))
            {
                TAVRIC_LOGE(TAG, "failed to read 'fmt' chunk from %s", _path);
                return false;
            }
            feed(body, sizeof(body));
            _sawFmt = true;
            _contents.channels = getLe16(body + 2);
            // A stored rate above INT_MAX turns negative here; the duration calculation treats
            // rates of zero or less as unknown.
            _contents.sampleRate = static_cast<int>(getLe32(body + 4));
            return true;
        }
        if (isId(header, "data"))
        {
            feed(header, kChunkHeaderSize);
            return dataChunk(size);
        }
        // Other chunks are skipped, or read in full when a verifier needs their bytes. The "cert"
        // chunk passes through here in the main pass, its text having been taken by the earlier
        // scan.
        if (_verifier == nullptr)
        {
            return fseeko(_file, size, SEEK_CUR) == 0 || fail("corruption detected in '%s'");
        }
        feed(header, kChunkHeaderSize);
        std::string body(size, '\0');
        if (size > 0 && std::fread(body.data(), 1, size, _file) != size)
        {
            TAVRIC_LOGE(TAG, "failed to read chunk %c%c%c%c from '%s'", header[0], header[1], header[2], header[3],
                        _path);
            return false;
        }
        feed(body.data(), size);
        return true;
    }

    // May run several times per file; bytes and counts add up over all "data" chunks. The header
    // has already been fed by the caller.
    bool ChunkReader::dataChunk(uint32_t size)
    {
        if (size == 0)
        {
            return true;
        }
        // Without samples wanted or a verifier to feed, the body is only counted.
        if (!_wantSamples && _verifier == nullptr)
        {
            _dataBytes += size;
            return fseeko(_file, size, SEEK_CUR) == 0 || fail("failed to read 'data' chunk from %s");
        }
        std::vector<uint8_t> body(size);
        if (std::fread(body.data(), 1, size, _file) != size)
        {
            TAVRIC_LOGE(TAG, "failed to read 'data' chunk from %s", _path);
            return false;
        }
        feed(body.data(), size);
        if (_wantSamples)
        {
            _data.insert(_data.end(), body.begin(), body.end());
        }
        _dataBytes += size;
        return true;
    }

    // Call only after the main pass has fed every signed byte. The signature is stored as hex
    // text, two digits per byte, so 128 digits give 64 bytes.
    bool verifySignature(const char* path, IVerifier* verifier, const RiffUtils::WaveContents& contents)
    {
        if (!contents.hasSignature)
        {
            TAVRIC_LOGE(TAG, "cannot verify '%s' as it has no signature", path);
            return false;
        }
        const std::string& hex = contents.signatureHex;
        if (hex.empty() || hex.size() % 2 != 0)
        {
            TAVRIC_LOGE(TAG, "'%s' has an invalid signature data length", path);
            return false;
        }
        std::vector<uint8_t> signature(hex.size() / 2);
        const size_t decoded = Utils::hexStringToBytes(hex.c_str(), signature.data(), signature.size());
        // A decoded length other than the expected one is refused before the verifier is asked.
        if (decoded != signature.size() || !verifier->verify(signature.data(), signature.size()))
        {
            TAVRIC_LOGE(TAG, "'%s' failed signature verification!", path);
            return false;
        }
        return true;
    }

    // Allocates with array new, terminator included; ownership passes to the caller.
    char* copyOut(const std::string& text)
    {
        char* out = new char[text.size() + 1];
        std::memcpy(out, text.c_str(), text.size() + 1);
        return out;
    }
}

namespace RiffUtils
{
    const char* writePcm16BitWave(FILE* file, int channels, int sampleRate, const int16_t* samples,
                                  size_t sampleCount, const char* json, ISigner* signer)
    {
        // The stream must be seekable and stand at offset 0, because the header is rewritten there
        // at the end.
        ChunkWriter writer(file, signer);
        uint8_t riff[kChunkHeaderSize] = {'R', 'I', 'F', 'F', 0, 0, 0, 0};
        // Written past the ChunkWriter with a zero size as placeholder, so these 8 bytes are
        // neither signed nor counted.
        if (std::fwrite(riff, 1, sizeof(riff), file) != sizeof(riff))
        {
            return "failed to write riff header for '%s'";
        }
        if (!writer.write("WAVE", 4, true))
        {
            return "failed to write riff wave format for '%s'";
        }
        if (const char* message = writeChunks(writer, channels, sampleRate, samples, sampleCount, json, signer))
        {
            return message;
        }
        if (writer.written() > UINT32_MAX)
        {
            return "failed to update riff header for '%s'";
        }
        // For 16000 samples without metadata or signer the size is 4 + 24 + 32008 = 32036, and the
        // file is 32044 bytes long.
        putLe32(riff + 4, static_cast<uint32_t>(writer.written()));
        // The flush brings out errors of buffered writes while the caller can still be told.
        if (fseeko(file, 0, SEEK_SET) != 0 || std::fwrite(riff, 1, sizeof(riff), file) != sizeof(riff) ||
            std::fflush(file) != 0)
        {
            return "failed to update riff header for '%s'";
        }
        return nullptr;
    }

    bool writePcm16BitWaveFile(const char* path, int channels, int sampleRate, const int16_t* samples,
                               size_t sampleCount, const char* json, ISigner* signer)
    {
        TAVRIC_LOGD(TAG, "writing riff of %zu samples", sampleCount);
        File file(std::fopen(path, "wb"));
        if (file == nullptr)
        {
            TAVRIC_LOGE(TAG, "cannot open '%s' for writing, errno=%d", path, errno);
            unlink(path);
            return false;
        }
        // Closes the stream before removing the file. After a release() the pointer is already
        // empty and reset() does nothing.
        auto failed = [&](const char* format) {
            TAVRIC_LOGE(TAG, format, path);
            file.reset();
            unlink(path);
            return false;
        };
        if (const char* message = writePcm16BitWave(file.get(), channels, sampleRate, samples, sampleCount, json, signer))
        {
            return failed(message);
        }
        // release() gives up ownership first, so the stream isn't closed a second time. A failed
        // close may mean lost data and counts as a failed write.
        if (std::fclose(file.release()) != 0)
        {
            return failed("failed to update riff header for '%s'");
        }
        return true;
    }

    bool readWaveFile(const char* path, IVerifier* verifier, bool synthesizeMeta, bool wantSamples,
                      WaveContents& contents)
    {
        File file(std::fopen(path, "rb"));
        if (file == nullptr)
        {
            TAVRIC_LOGE(TAG, "cannot open '%s' for read", path);
            return false;
        }
        if (fseeko(file.get(), 0, SEEK_END) != 0)
        {
            TAVRIC_LOGE(TAG, "'%s' has an invalid file size(1)", path);
            return false;
        }
        const off_t fileSize = ftello(file.get());
        rewind(file.get());

        std::string certificate;
        // Without a verifier the certificate is optional and simply reported; with one, its
        // absence ends the read.
        if (scanForCertificate(file.get(), fileSize, certificate))
        {
            contents.hasCertificate = true;
            contents.certificatePem = certificate;
            // Only a certificate itself: a reference would make the verifier read other files.
            if (verifier != nullptr && (certificate.rfind(kPemPrefix, 0) != 0 || !verifier->init(certificate.c_str())))
            {
                TAVRIC_LOGE(TAG, "'%s' has an invalid certificate", path);
                return false;
            }
        }
        else if (verifier != nullptr)
        {
            TAVRIC_LOGE(TAG, "'%s' has no certificate", path);
            return false;
        }

        // Besides going back to the start, this clears the end-of-file and error flags the scan
        // may have left.
        rewind(file.get());
        ChunkReader reader(file.get(), path, verifier, wantSamples, contents);
        if (!reader.run(fileSize))
        {
            return false;
        }
        // Checked after the whole pass, so "fmt " may stand before or after the audio.
        if (!reader.sawFmt())
        {
            TAVRIC_LOGE(TAG, "'%s' has no fmt chunk", path);
            return false;
        }
        if (verifier != nullptr && !verifySignature(path, verifier, contents))
        {
            return false;
        }
        // Samples are handed over only once the structure and any signature have passed, so a
        // failed read leaves them empty.
        reader.takeSamples(contents.samples);
        // Counts 16-bit values, not frames: 32000 bytes are 16000.
        contents.sampleCount = static_cast<size_t>(reader.dataBytes() / 2);
        struct stat info;
        // If the file can't be examined or isn't a regular file, the read still succeeds, just
        // without metadata.
        if (synthesizeMeta && !reader.sawJson() && stat(path, &info) == 0 && S_ISREG(info.st_mode))
        {
            // Whole milliseconds since the epoch: 5 s and 250000000 ns give 5250.
            const uint64_t modifiedMs = static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000u +
                                        static_cast<uint64_t>(info.st_mtim.tv_nsec) / 1000000u;
            contents.json = synthesizeEventMetadata(path, contents.sampleCount, contents.sampleRate, modifiedMs);
            contents.hasJson = true;
        }
        return true;
    }

    bool readPcm16BitWaveFile(const char* path, int* channels, int* sampleRate, int16_t** samples, size_t* sampleCount,
                              char** json, IVerifier* verifier, bool synthesizeMeta, char** certificatePem,
                              char** signatureHex)
    {
        WaveContents contents;
        // Work for outputs the caller didn't ask for is left out: no made-up metadata without
        // json, no sample buffer without samples.
        const bool ok = readWaveFile(path, verifier, synthesizeMeta && json != nullptr, samples != nullptr, contents);
        // The texts and the format are handed out before the result is checked, so they can be set
        // on failure too. An output is written only when its value was found, so callers should
        // set their pointers to null beforehand.
        if (certificatePem != nullptr && contents.hasCertificate)
        {
            *certificatePem = copyOut(contents.certificatePem);
        }
        if (signatureHex != nullptr && contents.hasSignature)
        {
            *signatureHex = copyOut(contents.signatureHex);
        }
        if (json != nullptr && contents.hasJson)
        {
            *json = copyOut(contents.json);
        }
        if (channels != nullptr && contents.channels != 0)
        {
            *channels = contents.channels;
        }
        if (sampleRate != nullptr && contents.sampleRate != 0)
        {
            *sampleRate = contents.sampleRate;
        }
        if (!ok)
        {
            return false;
        }
        if (sampleCount != nullptr)
        {
            *sampleCount = contents.sampleCount;
        }
        // With no audio the pointer is left as the caller set it, even though the call succeeds.
        if (samples != nullptr && !contents.samples.empty())
        {
            *samples = new int16_t[contents.samples.size()];
            std::memcpy(*samples, contents.samples.data(), contents.samples.size() * sizeof(int16_t));
        }
        return true;
    }

    std::string synthesizeEventMetadata(const std::string& path, size_t sampleCount, int sampleRate,
                                        uint64_t modifiedMs)
    {
        // Rounded to a tenth of a millisecond: 12345 samples at 16000 are 771.5625 ms and become
        // 771.6. An unknown rate gives 0.
        const double ms =
            sampleRate > 0 ? std::round(static_cast<double>(sampleCount) / (sampleRate / 1000.0) * 10.0) / 10.0 : 0.0;
        const uint64_t duration = static_cast<uint64_t>(std::llround(ms));
        // The file's modification time is taken as the end of the event. With 771.6 ms rounded to
        // 772, an end of 10000 gives a start of 9228; the comparison keeps the unsigned
        // subtraction from wrapping.
        const uint64_t started = modifiedMs > duration ? modifiedMs - duration : 0;
        nlohmann::json event = {{"id", Utils::getFileBaseName(path)},
                                {"groupId", Utils::getFileParentDirName(path)},
                                {"type", 1},
                                {"direction", 4},
                                {"started", started},
                                {"ended", modifiedMs},
                                {"inProgress", false},
                                {"audio", {{"ms", ms}, {"samples", sampleCount}}},
                                {"uri", "file://" + path}};
        // Paths may hold bytes that aren't valid UTF-8. The replace handler substitutes them,
        // where the default would throw.
        return nlohmann::json{{"tavricEvent", std::move(event)}}.dump(-1, ' ', false,
                                                                      nlohmann::json::error_handler_t::replace);
    }
}
