#include "velmar/useragent/sip/ParserLimits.h"

#include <sofia-sip/msg.h>
#include <sofia-sip/msg_addr.h>
#include <sofia-sip/msg_buffer.h>
#include <sofia-sip/msg_mclass.h>
#include <sofia-sip/sip_header.h>

#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace Velmar {
namespace Sip {

namespace {

std::atomic<std::size_t> gMaxHeaders{256};
std::atomic<std::size_t> gMaxHeaderBytes{16384};
std::atomic<std::size_t> gMaxMessageBytes{65536};

struct msg_hclass_s gRequestClass;
struct msg_hclass_s gStatusClass;
msg_parse_f* gParseRequest = nullptr;
msg_parse_f* gParseStatus = nullptr;
issize_t (*gExtractBody)(msg_t*, msg_pub_t*, char[], isize_t, int) = nullptr;
msg_mclass_t* gParser = nullptr;
thread_local RefusedMessageListener tListener = nullptr;
thread_local void* tListenerContext = nullptr;
thread_local DatagramScreen tScreen = nullptr;
thread_local void* tScreenContext = nullptr;

// Called with the start line, before any header of the message is parsed.
// `line` lies in the message's buffer, where what has arrived so far follows it.
bool startLineAllowed(msg_t* msg, const char* line)
{
    const char* data = static_cast<const char*>(msg_buf_committed_data(msg));
    std::size_t size = msg_buf_committed(msg);
    if (!data || line < data || line >= data + size)
    {
        // The parser has moved the line out of the buffer: count from the
        // buffer's start, which holds what follows it.
        line = data;
    }
    if (!line)
        return true;
    const char* end = data + size;
    std::size_t lines = 0;
    for (const char* p = line; p < end;)
    {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!nl)
            break;
        std::size_t length = static_cast<std::size_t>(nl - p);
        if (length == 0 || (length == 1 && *p == '\r'))
            return true; // the blank line: the headers are all here and counted
        if (++lines > gMaxHeaders + 1)
        {
            if (tListener)
                tListener(tListenerContext, msg);
            return false;
        }
        p = nl + 1;
    }
    // The headers are still arriving: they may not grow the message beyond
    // this until their end has come.
    msg_maxsize(msg, static_cast<usize_t>(gMaxHeaderBytes.load()));
    return true;
}

// The datagram as it arrived. The parser ends the start line in place: the
// byte after it (CR or LF) is a NUL by now, and is put back as the line end
// it must have been.
std::string datagramAsSent(msg_t* msg, const char* line, std::size_t lineLength)
{
    const char* data = static_cast<const char*>(msg_buf_committed_data(msg));
    const std::size_t size = data ? msg_buf_committed(msg) : 0;
    if (!data || line < data || line + lineLength >= data + size)
    {
        // The line was moved out of the buffer, which holds what follows it.
        std::string whole(line, lineLength);
        whole += "\r\n";
        if (data)
            whole.append(data, size);
        return whole;
    }
    std::string whole(data, size);
    const std::size_t end = static_cast<std::size_t>(line - data) + lineLength;
    if (whole[end] == '\0')
        whole[end] = end + 1 < size && whole[end + 1] == '\n' ? '\r' : '\n';
    return whole;
}

// A datagram gets the screen's look here, as the stack parses it: nobody else
// reads the socket. Then any message has its header lines counted.
bool messageAllowed(msg_t* msg, const char* line, isize_t lineLength)
{
    const su_addrinfo_t* from = msg_addrinfo(msg);
    if (tScreen && from && from->ai_socktype == SOCK_DGRAM && line && lineLength >= 0)
    {
        const std::string whole = datagramAsSent(msg, line, static_cast<std::size_t>(lineLength));
        if (!tScreen(tScreenContext, msg, whole.data(), whole.size()))
            return false;
    }
    return startLineAllowed(msg, line);
}

// A start line the parser cannot read leaves a stream with no way to find
// where the next message begins: the stack stops reading it, and the
// connection would linger half-open until its idle time-out. It is refused
// like a message with too many headers.
issize_t refuseUnreadableStream(msg_t* msg, issize_t parsed)
{
    if (parsed < 0 && tListener)
        if (const su_addrinfo_t* from = msg_addrinfo(msg); from && from->ai_socktype == SOCK_STREAM)
            tListener(tListenerContext, msg);
    return parsed;
}

issize_t parseRequest(su_home_t* home, msg_header_t* h, char* s, isize_t slen)
{
    // The start line of an incoming message is parsed into the message's own
    // home, which is the message.
    auto* msg = reinterpret_cast<msg_t*>(home);
    if (!messageAllowed(msg, s, slen))
        return -1;
    return refuseUnreadableStream(msg, gParseRequest(home, h, s, slen));
}

issize_t parseStatus(su_home_t* home, msg_header_t* h, char* s, isize_t slen)
{
    auto* msg = reinterpret_cast<msg_t*>(home);
    if (!messageAllowed(msg, s, slen))
        return -1;
    return refuseUnreadableStream(msg, gParseStatus(home, h, s, slen));
}

issize_t extractBody(msg_t* msg, msg_pub_t* pub, char b[], isize_t bsiz, int eos)
{
    // The headers are whole: the body may take the message up to its limit.
    msg_maxsize(msg, static_cast<usize_t>(gMaxMessageBytes.load()));
    return gExtractBody(msg, pub, b, bsiz, eos);
}

} // namespace

void setRefusedMessageListener(RefusedMessageListener listener, void* context)
{
    tListener = listener;
    tListenerContext = context;
}

void setDatagramScreen(DatagramScreen screen, void* context)
{
    tScreen = screen;
    tScreenContext = context;
}

msg_mclass_t const* limitedParser(std::size_t maxHeaders, std::size_t maxHeaderBytes, std::size_t maxMessageBytes)
{
    gMaxHeaders = maxHeaders;
    gMaxHeaderBytes = maxHeaderBytes;
    gMaxMessageBytes = maxMessageBytes;
    static std::once_flag once;
    std::call_once(once, [] {
        msg_mclass_t const* base = sip_default_mclass();
        gParser = msg_mclass_clone(base, 0, 0);
        if (!gParser)
            return;
        gRequestClass = *base->mc_request[0].hr_class;
        gParseRequest = gRequestClass.hc_parse;
        gRequestClass.hc_parse = &parseRequest;
        gParser->mc_request[0].hr_class = &gRequestClass;
        gStatusClass = *base->mc_status[0].hr_class;
        gParseStatus = gStatusClass.hc_parse;
        gStatusClass.hc_parse = &parseStatus;
        gParser->mc_status[0].hr_class = &gStatusClass;
        gExtractBody = base->mc_extract_body;
        gParser->mc_extract_body = &extractBody;
    });
    return gParser ? gParser : sip_default_mclass();
}

} // namespace Sip
} // namespace Velmar
