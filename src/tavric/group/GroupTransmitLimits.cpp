/*
 * Decides whether a group's transmit audio settings give packets that fit in one datagram, and
 * explains in words why not; an empty string means no objection. refusal first makes sure that the
 * framing and block settings fit in 16 bits, because the later steps narrow them. It then sets up
 * a real encoder for the microphone path and for the bridge path, and compares the largest payload
 * each reports with a limit fixed at compile time. The first problem found is the one returned. No
 * state is kept between calls.
 */
#include "tavric/group/GroupTransmitLimits.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "shared/crypto/Crypto.h"
#include "tavric/audio/codec/Codec.h"
#include "tavric/group/Group.h"
#include "tavric/rtp/RtpPacket.h"
#include "tavric/rtp/RtpPayloadManager.h"

namespace
{
    // The longest talker extension with its 4-byte header, padded to whole words.
    constexpr size_t kMaxExtensionRoom = (RtpUtils::kMaxTalkerExtensionSize + 3) / 4 * 4 + 4;
    // Reserves the worst case for the header extension and for encryption, even for groups that
    // use neither, so one limit serves all. An extension of at most 21 bytes, for instance, would
    // take 24 when padded plus 4 for its header, 28 in all.
    constexpr size_t kMaxDatagramPayload =
        Group::kMaxDatagramSize - RtpPacket::kHeaderSize - kMaxExtensionRoom - Crypto::Transformer::MAX_ENCRYPT_GROWTH;
    constexpr size_t kMaxPayload = std::min(kEncodeAreaBytes, kMaxDatagramPayload);

    struct _Path_t
    {
        const char* name;
        int rate;
        int channels;
        uint16_t framingMs;
        uint16_t blockCount;
    };

    // Enough for any number; longer values are named by their start.
    constexpr size_t kMaxNamedValueLength = 40;

    // A value kept as given is refused whatever the number beside it says, and is quoted as it was
    // written. Without one the range decides: 0 and 65535 pass, while 65536 is named in the text.
    std::string wholeSettingProblem(const char* setting, int64_t value, const std::optional<nlohmann::json>& asGiven)
    {
        std::string given;
        if (asGiven)
            given = ConfigurationObjects::Rules::textAsGiven(*asGiven, kMaxNamedValueLength);
        else if (value < 0 || value > UINT16_MAX)
            given = std::to_string(value);
        else
            return "";
        return std::string("txAudio.") + setting + " " + given + " is not a whole number from 0 to 65535";
    }

    // Why one path cannot carry the packets of these settings, or "".
    std::string pathRefusal(const RtpPayloadManager& codecs, const ConfigurationObjects::TxAudio& txAudio,
                            const _Path_t& path)
    {
        // Only a module knows the payloads of its codec.
        const auto entry = codecs.getCodecTable().find(txAudio.encoderKey);
        // An unknown key is not judged here, just as a codec that is not built in.
        if (entry == codecs.getCodecTable().end() || !entry->second.builtIn)
            return "";
        std::unique_ptr<IEncoder> encoder = codecs.getEncoderByKey(txAudio.encoderKey, txAudio.dtx);
        if (encoder == nullptr)
            return "";
        encoder->setInternalFormat(path.rate, path.channels);
        encoder->setSamplingRate(path.rate);
        encoder->setChannels(path.channels);
        encoder->setFramingMs(path.framingMs);
        encoder->setBlockCount(path.blockCount);
        // Decides which of the two settings the message blames, so that the reader is pointed to
        // the one that shapes the packets.
        const bool byBlocks = encoder->framesByBlocks();
        const std::string setting = byBlocks ? "txAudio.blockCount " + std::to_string(txAudio.blockCount)
                                             : "txAudio.framingMs " + std::to_string(txAudio.framingMs);
        const std::string codec = "'" + entry->second.name + "'";
        if (!encoder->start())
            return setting + ": " + codec + " does not start with it on the " + path.name + " path";
        // Read while the encoder is running, after start() has accepted the whole combination.
        const size_t bytes = encoder->getMaxPayloadBytes();
        encoder->stop();
        if (bytes <= kMaxPayload)
            return "";
        return setting + " gives " + std::to_string(bytes) + "-byte packets with " + codec + " on the " + path.name +
               " path (" + std::to_string(path.rate) + " Hz, " + std::to_string(path.channels) +
               " channels); a packet holds at most " + std::to_string(kMaxPayload) + " bytes";
    }
}

namespace GroupTransmitLimits
{
    size_t maxPayloadBytes() { return kMaxPayload; }

    std::string notSixteenBitWhole(const ConfigurationObjects::TxAudio& txAudio)
    {
        // A problem with framingMs hides one with blockCount, which shows up once the first is
        // corrected.
        std::string unfit = wholeSettingProblem("framingMs", txAudio.framingMs, txAudio.framingMsAsGiven);
        return !unfit.empty() ? unfit
                              : wholeSettingProblem("blockCount", txAudio.blockCount, txAudio.blockCountAsGiven);
    }

    std::string refusal(const RtpPayloadManager& codecs, const ConfigurationObjects::TxAudio& txAudio, int internalRate,
                        int internalChannels)
    {
        if (std::string unfit = notSixteenBitWhole(txAudio); !unfit.empty())
            return unfit;
        // The check above makes these casts lossless.
        const auto framingMs = static_cast<uint16_t>(txAudio.framingMs);
        const auto blockCount = static_cast<uint16_t>(txAudio.blockCount);
        // The microphone frames by blocks when there are any; bridges hand the encoder both.
        const _Path_t paths[] = {
            {"microphone", internalRate, internalChannels, blockCount >= 1 ? uint16_t{0} : framingMs, blockCount},
            {"bridge", 8000, 1, framingMs, blockCount},
        };
        // With framingMs 60 and blockCount 3 the microphone path is tried with 0 and 3, the bridge
        // path with 60 and 3. With blockCount 0 both get 60 and 0. A setting that fails on both is
        // reported for the microphone.
        for (const _Path_t& path : paths)
        {
            std::string why = pathRefusal(codecs, txAudio, path);
            if (!why.empty())
                return why;
        }
        return "";
    }
}
