/*
 * Finds headers by name and writes the one-line log summary of a copied SIP message. Each lookup
 * walks the header list from the front, so repeated headers come out in stored order.
 */
#include "velmar/useragent/sip/SipMessage.h"
#include "base/Strings.h"

#include <cctype>
#include <ostream>
#include <sstream>

namespace Velmar {

using vx::iequals;

bool SipMessage::exists(std::string_view name) const
{
    for (const auto& [n, v] : mData.headers)
        if (iequals(n, name))
            return true;
    return false;
}

std::optional<std::string> SipMessage::header(std::string_view name) const
{
    // A header that is present but empty gives an empty string, not nullopt.
    for (const auto& [n, v] : mData.headers)
        if (iequals(n, name))
            return v;
    return std::nullopt;
}

std::vector<std::string> SipMessage::headerValues(std::string_view name) const
{
    std::vector<std::string> out;
    for (const auto& [n, v] : mData.headers)
        if (iequals(n, name))
            out.push_back(v);
    return out;
}

std::string SipMessage::brief() const
{
    std::ostringstream os;
    // A response ends with its CSeq method, which tells a 200 for INVITE from one for BYE.
    if (mData.request)
        os << "SipReq: " << mData.method << " " << mData.requestUri;
    else
        os << "SipResp: " << mData.statusCode << " " << mData.reason << " " << mData.method;
    os << " cseq=" << mData.cseq << " from=" << mData.from.uri() << " to=" << mData.to.uri()
       << " call-id=" << mData.callId;
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const SipMessage& msg)
{
    return os << msg.brief();
}

} // namespace Velmar
