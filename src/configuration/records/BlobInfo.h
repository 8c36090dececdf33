#pragma once

#include "configuration/base/ConfigurationObjectBase.h"
#include "configuration/base/WireText.h"
#include "configuration/group/GroupModelRules.h"
#include "configuration/records/PlainBlobInfo.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ConfigurationObjects
{
    // RTP header fields beside an application RTP payload and inside a blob's
    // information. pt -1 means "no header" and writes as JSON null.
    class RtpHeader : public ConfigurationObjectBase
    {
    public:
        int32_t pt = -1;
        bool marker = false;
        uint16_t seq = 0;
        uint32_t ssrc = 0;
        uint32_t ts = 0;

        RtpHeader() = default;

        void clear();

        void initForDocumenting() override;

        // Never fails: a value that is not an object leaves the defaults.
        void read(const Json& j);

        bool deserialize(const char* text);

        std::string serialize(int indent = -1) const;
    };

    void to_json(Json& j, const RtpHeader& h);

    // Kinds of blob payload the system itself sends; other values pass through.
    enum BlobPayloadType_t : uint32_t
    {
        bptUndefined = 0,
        bptJsonTextUtf8 = 2,
        bptRfc4733Events = 6,
        bptTxBeginNotification = 42
    };

    // Metadata beside every blob sent or received on a group.
    class BlobInfo : public ConfigurationObjectBase
    {
    public:
        uint64_t size = 0;
        std::string source;
        std::string target;
        uint32_t payloadType = bptUndefined;
        RtpHeader rtpHeader;
        std::string txnId;
        int32_t txnTimeoutSecs = 0;

        BlobInfo() = default;

        void clear();

        void initForDocumenting() override
        {
            clear();
            rtpHeader.initForDocumenting();
        }

        // Only a null, empty or unparsable text is refused; every key is
        // tolerant and no value is range-tested here.
        bool deserialize(const char* text);

        // The general reader, which gives every text its full meaning.
        bool deserializeDocument(const char* text);

        std::string serialize(int indent = -1) const;

    private:
        void assign(const PlainBlobInfo& plain);

        // The compact document, keys in its sorted order, written without building it: the
        // engine writes one for every blob it hands the application.
        std::string serializeCompact() const;
    };
}
