/*
 * Converts the metadata that travels beside a blob, including its RTP header fields, between JSON
 * text and members. Reading tries the plain reader first and copies its result over; when that
 * yields nothing, the text is parsed into a document and read key by key. Writing also has two
 * routes, hand-built compact text for a negative indent and a document for an indented one. Both
 * routes must carry the same keys, so a new field has to be added to both readers and both
 * writers.
 */
#include "configuration/records/BlobInfo.h"

namespace ConfigurationObjects
{
    void RtpHeader::clear()
    {
        pt = -1;
        marker = false;
        seq = 0;
        ssrc = 0;
        ts = 0;
    }

    void RtpHeader::initForDocumenting()
    {
        // Any value other than -1 makes the sample header write as an object instead of null.
        pt = 0;
        marker = false;
        seq = 123;
        ssrc = 12345678;
        ts = 87654321;
    }

    void RtpHeader::read(const Json& j)
    {
        clear();
        // With -1 as the default, an object without "pt" counts as no header and is later written
        // as null, even if it carried "seq" or "ssrc".
        getOptional("pt", pt, j, -1);
        getOptional("marker", marker, j, false);
        getOptional("seq", seq, j, uint16_t(0));
        getOptional("ssrc", ssrc, j, 0u);
        getOptional("ts", ts, j, 0u);
    }

    bool RtpHeader::deserialize(const char* text)
    {
        // Parsing goes into a local document, so a refused text leaves the fields as they were.
        Json j;
        if (!Rules::parse(text, j))
        {
            return false;
        }
        read(j);
        return true;
    }

    void to_json(Json& j, const RtpHeader& h)
    {
        // Returning without touching j gives null only if j is freshly constructed, as it is in
        // both callers here; a reused document would keep its old content.
        if (h.pt == -1)
        {
            return;
        }
        j = Json{{"pt", h.pt}, {"marker", h.marker}, {"seq", h.seq}, {"ssrc", h.ssrc}, {"ts", h.ts}};
    }

    std::string RtpHeader::serialize(int indent) const
    {
        Json j;
        to_json(j, *this);
        return Rules::dump(j, indent);
    }

    void BlobInfo::clear()
    {
        size = 0;
        source.clear();
        target.clear();
        payloadType = bptUndefined;
        rtpHeader.clear();
        txnId.clear();
        txnTimeoutSecs = 0;
    }

    bool BlobInfo::deserialize(const char* text)
    {
        // Every received blob's information is read: the plain form, which is nearly all of
        // them, without building a document.
        if (text != nullptr)
        {
            if (const std::optional<PlainBlobInfo> plain = PlainBlobInfo::read(text))
            {
                assign(*plain);
                return true;
            }
        }
        return deserializeDocument(text);
    }

    bool BlobInfo::deserializeDocument(const char* text)
    {
        Json j;
        if (!Rules::parse(text, j))
        {
            return false;
        }
        // Clearing waits until the parse has succeeded, so a failed read keeps the previous
        // contents. It also resets the header to pt -1, which stands when no "rtpHeader" is found.
        clear();
        Rules::readCount(j, "size", size, 0);
        getOptional("source", source, j, EMPTY_STRING);
        getOptional("target", target, j, EMPTY_STRING);
        if (const Json* header = Rules::member(j, "rtpHeader"))
        {
            rtpHeader.read(*header);
        }
        Rules::readEnumValue(j, "payloadType", payloadType, bptUndefined);
        getOptional("txnId", txnId, j, EMPTY_STRING);
        getOptional("txnTimeoutSecs", txnTimeoutSecs, j, 0);
        return true;
    }

    std::string BlobInfo::serialize(int indent) const
    {
        if (indent < 0)
        {
            return serializeCompact();
        }
        Json header;
        to_json(header, rtpHeader);
        const Json j{{"size", size},
                     {"source", source},
                     {"target", target},
                     {"payloadType", payloadType},
                     {"rtpHeader", header},
                     {"txnId", txnId},
                     {"txnTimeoutSecs", txnTimeoutSecs}};
        return Rules::dump(j, indent);
    }

    // Overwrites every member instead of clearing the object first. A field added to BlobInfo but
    // not copied here would keep its value from an earlier read.
    void BlobInfo::assign(const PlainBlobInfo& plain)
    {
        size = plain.size;
        source = plain.source;
        target = plain.target;
        payloadType = plain.payloadType;
        rtpHeader.clear();
        rtpHeader.pt = plain.pt;
        rtpHeader.marker = plain.marker;
        rtpHeader.seq = plain.seq;
        rtpHeader.ssrc = plain.ssrc;
        rtpHeader.ts = plain.ts;
        txnId = plain.txnId;
        txnTimeoutSecs = plain.txnTimeoutSecs;
    }

    std::string BlobInfo::serializeCompact() const
    {
        std::string out;
        // The reservation is an estimate; escapes or long numbers can exceed it, and the string
        // then simply grows.
        out.reserve(160 + source.size() + target.size() + txnId.size());
        out.append("{\"payloadType\":");
        appendJsonInteger(out, payloadType);
        out.append(",\"rtpHeader\":");
        if (rtpHeader.pt == -1)
        {
            out.append("null");
        }
        else
        {
            // The sample header from initForDocumenting comes out as
            // {"marker":false,"pt":0,"seq":123,"ssrc":12345678,"ts":87654321}.
            out.append(rtpHeader.marker ? "{\"marker\":true,\"pt\":" : "{\"marker\":false,\"pt\":");
            appendJsonInteger(out, rtpHeader.pt);
            out.append(",\"seq\":");
            appendJsonInteger(out, rtpHeader.seq);
            out.append(",\"ssrc\":");
            appendJsonInteger(out, rtpHeader.ssrc);
            out.append(",\"ts\":");
            appendJsonInteger(out, rtpHeader.ts);
            out.push_back('}');
        }
        out.append(",\"size\":");
        appendJsonInteger(out, size);
        out.append(",\"source\":");
        bool wellFormed = appendJsonString(out, source);
        out.append(",\"target\":");
        // After one string fails, the && skips appending the later ones. The text is then
        // incomplete, which does no harm because the return below replaces it with "{}".
        wellFormed = wellFormed && appendJsonString(out, target);
        out.append(",\"txnId\":");
        wellFormed = wellFormed && appendJsonString(out, txnId);
        out.append(",\"txnTimeoutSecs\":");
        appendJsonInteger(out, txnTimeoutSecs);
        out.push_back('}');
        // What the strict writer gives for text that is not UTF-8.
        return wellFormed ? out : "{}";
    }
}
