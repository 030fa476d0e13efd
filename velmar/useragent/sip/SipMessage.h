#pragma once

#include "base/Uri.h"

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Velmar {

// A copy of one SIP request or response as it arrived, taken from the stack's
// parsed message, so that it can be kept, copied and read on any thread without
// the stack. Header names are the full names ("Via", not "v"); lookups ignore case.
class SipMessage
{
public:
    using HeaderList = std::vector<std::pair<std::string, std::string>>;

    // What the adapter fills in.
    struct Data
    {
        bool request = false;
        std::string method;        // request method, or the CSeq method of a response
        std::string requestUri;    // as on the wire
        int statusCode = 0;
        std::string reason;
        vx::NameAddr from;
        vx::NameAddr to;
        std::string callId;
        unsigned cseq = 0;
        std::string topViaHost;
        int topViaPort = 0;
        std::string contentType;   // type/subtype without parameters, lower case
        std::string body;
        HeaderList headers;        // every header in wire order
        // Where it came from (the transport's peer), when the stack says.
        std::string sourceHost;
        int sourcePort = 0;
    };

    SipMessage() = default;
    explicit SipMessage(Data data) : mData(std::move(data)) {}

    bool empty() const { return mData.method.empty() && mData.statusCode == 0; }
    bool isRequest() const { return mData.request; }
    bool isResponse() const { return !mData.request && mData.statusCode != 0; }

    const std::string& method() const { return mData.method; }
    const std::string& requestUri() const { return mData.requestUri; }
    int statusCode() const { return mData.statusCode; }
    const std::string& reason() const { return mData.reason; }
    const vx::NameAddr& from() const { return mData.from; }
    const vx::NameAddr& to() const { return mData.to; }
    const std::string& callId() const { return mData.callId; }
    unsigned cseq() const { return mData.cseq; }
    const std::string& topViaHost() const { return mData.topViaHost; }
    int topViaPort() const { return mData.topViaPort; }
    const std::string& contentType() const { return mData.contentType; }
    const std::string& body() const { return mData.body; }
    const HeaderList& headers() const { return mData.headers; }
    const std::string& sourceHost() const { return mData.sourceHost; }
    int sourcePort() const { return mData.sourcePort; }

    bool exists(std::string_view name) const;
    // The first header of that name.
    std::optional<std::string> header(std::string_view name) const;
    // Every header of that name, in order.
    std::vector<std::string> headerValues(std::string_view name) const;

    // The party on the other side: the From of a request, the To of a response.
    const vx::NameAddr& remoteParty() const { return mData.request ? mData.from : mData.to; }
    const vx::NameAddr& localParty() const { return mData.request ? mData.to : mData.from; }

    // One line for logs: start line, CSeq, From, To and Call-ID; credentials never.
    std::string brief() const;

private:
    Data mData;
};

std::ostream& operator<<(std::ostream& os, const SipMessage& msg);

} // namespace Velmar
