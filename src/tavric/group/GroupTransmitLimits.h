#pragma once

#include <cstddef>
#include <string>

#include "configuration/group/GroupTransmitSettings.h"

class RtpPayloadManager;

// What a group's transmit settings must keep to: one packet fits the area its encoders write
// into and one datagram a receiver takes whole.
namespace GroupTransmitLimits
{
    // The largest RTP payload a group sends: what receivers take of a datagram, less the RTP
    // header, the longest talker extension and what encryption adds.
    size_t maxPayloadBytes();

    // "" when framingMs and blockCount are whole numbers that fit the encoders' 16 bits, else
    // which is not, with its value as given: a group refuses it before anything reads the setting.
    std::string notSixteenBitWhole(const ConfigurationObjects::TxAudio& txAudio);

    // "" when txAudio makes packets that fit on both of the group's transmit paths: the
    // microphone's, in the engine format, and the bridges', at 8000 Hz mono. Otherwise why not,
    // naming the setting and the limit.
    std::string refusal(const RtpPayloadManager& codecs, const ConfigurationObjects::TxAudio& txAudio, int internalRate,
                        int internalChannels);
}
