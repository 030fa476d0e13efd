#pragma once

#include <sofia-sip/msg_types.h>

#include <cstddef>

namespace Velmar {
namespace Sip {

// The SIP stack's parser with our limits on what arrives over connections.
// Its time grows with the square of the header count, so a stream must not
// hand it a header section of any length: when the start line is read, the
// header lines already received are counted (more than `maxHeaders` and the
// message is refused before one of them is parsed), and until the blank line
// has arrived the message may not grow beyond `maxHeaderBytes`. Once the
// headers are whole, the body may take the message up to `maxMessageBytes`;
// the end of the headers and more than `maxHeaderBytes` in one read (a large
// body behind a header section that came apart from its start line) is more
// than the stack takes, and the connection is closed.
// Datagrams are screened here, by the screen set below. The limits are the process's: the last
// call sets them.
msg_mclass_t const* limitedParser(std::size_t maxHeaders, std::size_t maxHeaderBytes, std::size_t maxMessageBytes);

// Told, on the thread that parses, of each message refused for its header
// count, and of each message over a connection whose start line cannot be
// read (the stack only drops it and keeps the connection open).
using RefusedMessageListener = void (*)(void* context, msg_t* msg);
void setRefusedMessageListener(RefusedMessageListener listener, void* context);

// Looks, on the thread that parses, at each datagram the stack reads, before
// any of it is parsed (`data` is the whole datagram as the stack holds it);
// false refuses it, and the stack drops it. This is the only look a datagram
// gets: the stack stays the only reader of its socket.
using DatagramScreen = bool (*)(void* context, msg_t* msg, const char* data, std::size_t size);
void setDatagramScreen(DatagramScreen screen, void* context);

} // namespace Sip
} // namespace Velmar
