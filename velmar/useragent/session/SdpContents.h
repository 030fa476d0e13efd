#pragma once

// A session description as the call sessions build and read it. Text is parsed
// and printed by the SIP stack's SDP parser and printer; this model only holds
// what they produce, so no other file sees the stack's SDP types.

#include "velmar/useragent/media/Codec.h"

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace Velmar {

struct SdpConnection
{
    std::string netType = "IN";
    std::string addrType = "IP4";
    std::string address;

    bool operator==(const SdpConnection&) const = default;
};

struct SdpAttribute
{
    std::string name;
    std::string value; // empty for a flag such as "sendonly"

    bool operator==(const SdpAttribute&) const = default;
};

// One m= line with what belongs to it.
class SdpMedium
{
public:
    SdpMedium() = default;
    SdpMedium(std::string name, int port, std::string protocol)
        : mName(std::move(name)), mPort(port), mProtocol(std::move(protocol))
    {
    }

    const std::string& name() const { return mName; }
    int port() const { return mPort; }
    void setPort(int port) { mPort = port; }
    const std::string& protocol() const { return mProtocol; }

    // RTP lines: the formats as codecs (payload type, rtpmap, fmtp).
    const std::list<Codec>& codecs() const { return mCodecs; }
    std::list<Codec>& codecs() { return mCodecs; }
    void addCodec(const Codec& codec) { mCodecs.push_back(codec); }
    void clearCodecs() { mCodecs.clear(); }

    // Other lines: the format tokens as they stand (often none at all).
    const std::vector<std::string>& formats() const { return mFormats; }
    void addFormat(const std::string& format) { mFormats.push_back(format); }

    // Media-level c= lines (most descriptions have none and use the session's).
    const std::vector<SdpConnection>& connections() const { return mConnections; }
    void addConnection(const SdpConnection& c) { mConnections.push_back(c); }

    const std::vector<SdpAttribute>& attributes() const { return mAttributes; }
    void addAttribute(const std::string& name, const std::string& value = std::string());
    bool exists(const std::string& name) const;
    // Every value of the attribute, in order.
    std::vector<std::string> values(const std::string& name) const;
    // The first value, or empty.
    std::string firstValue(const std::string& name) const;

    // True for "RTP/AVP" and the other RTP profiles, whose formats are codecs.
    bool isRtp() const;

    bool operator==(const SdpMedium&) const = default;

private:
    std::string mName;
    int mPort = 0;
    std::string mProtocol;
    std::list<Codec> mCodecs;
    std::vector<std::string> mFormats;
    std::vector<SdpConnection> mConnections;
    std::vector<SdpAttribute> mAttributes;
};

class SdpContents
{
public:
    static constexpr const char* kMimeType = "application/sdp";

    struct Origin
    {
        std::string user = "-";
        std::uint64_t sessionId = 0;
        std::uint64_t version = 0;
        SdpConnection address;
        bool operator==(const Origin&) const = default;
    };

    // Parses a description; nullopt (and the parser's reason in `error`) when
    // the text is not SDP.
    static std::optional<SdpContents> parse(const std::string& text, std::string* error = nullptr);
    // The description as text, lines ending in CRLF.
    std::string print() const;

    // Empties the description (as a fresh object).
    void clear() { *this = SdpContents(); }

    Origin& origin() { return mOrigin; }
    const Origin& origin() const { return mOrigin; }
    const std::string& name() const { return mName; }
    void setName(const std::string& name) { mName = name; }

    // The session-level c= line.
    bool hasConnection() const { return mConnection.has_value(); }
    const SdpConnection& connection() const;
    void setConnection(const SdpConnection& c) { mConnection = c; }
    void clearConnection() { mConnection.reset(); }

    // One t= line (start, stop).
    void setTime(std::uint64_t start, std::uint64_t stop)
    {
        mTimeStart = start;
        mTimeStop = stop;
    }
    std::uint64_t timeStart() const { return mTimeStart; }
    std::uint64_t timeStop() const { return mTimeStop; }

    const std::vector<SdpAttribute>& attributes() const { return mAttributes; }
    void addAttribute(const std::string& name, const std::string& value = std::string());
    bool exists(const std::string& name) const;

    const std::list<SdpMedium>& media() const { return mMedia; }
    std::list<SdpMedium>& media() { return mMedia; }
    void addMedium(const SdpMedium& m) { mMedia.push_back(m); }

    bool operator==(const SdpContents&) const = default;

private:
    Origin mOrigin;
    std::string mName = "-";
    std::optional<SdpConnection> mConnection;
    std::uint64_t mTimeStart = 0;
    std::uint64_t mTimeStop = 0;
    std::vector<SdpAttribute> mAttributes;
    std::list<SdpMedium> mMedia;
};

} // namespace Velmar
