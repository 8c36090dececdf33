#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "shared/base/TavricIds.h"

// The receive rules an application sets for single talkers ("rxAudio"): level, gain and mute of a
// talker named by its alias, else its node id, else its SSRC. Replaced on "engineMainQ"; the
// speaker's thread looks a talker up on every poll, so a replacement swaps in a table read whole
// beforehand and a lookup allocates nothing.
class TalkerAudioRules
{
public:
    struct Rule
    {
        bool muted = false;
        int left = 100;
        int right = 100;
        int gain = 0;
    };

    // Levels and gains beyond this many percent are refused: the mixer's arithmetic on them
    // would overflow, and no sound needs them.
    static constexpr int kMaxPercent = 10000;

    // Reads a rules document (an object whose "rxAudio" array lists the rules) and replaces the
    // rules with it. Text that is not a JSON object changes nothing and answers false; elements
    // that name no talker are skipped, and elements with a number out of range are refused, each
    // kind with one line per document.
    bool replace(const char* json);

    // The rule for this talker: by alias, then node id, then SSRC.
    bool find(const _TavricAlias_t& alias, const _TavricNodeId_t& nodeId, uint32_t ssrc, Rule* rule) const;
    size_t size() const;

private:
    using Key = std::array<uint8_t, 16>;
    struct Table
    {
        std::map<Key, Rule> byAlias;
        std::map<Key, Rule> byNodeId;
        std::map<uint32_t, Rule> bySsrc;
    };

    mutable std::mutex _lock;
    Table _table;
};
