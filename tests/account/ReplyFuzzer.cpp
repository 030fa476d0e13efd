// Feeds arbitrary bytes to the proxy as the service's reply. The first byte
// picks the operation (a record result, a simple result, nested lists).

#include "velmar/clientDriver/basaltrpc/Basalt.h"

#include "soapH.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace {

int gReplyFd = -1;

SOAP_SOCKET openReply(struct soap*, const char*, const char*, int)
{
    return gReplyFd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 60000)
        return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    int big = 1 << 18;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (::write(fds[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1))
    {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    ::shutdown(fds[1], SHUT_WR);
    gReplyFd = fds[0];
    {
        Velmar::Basalt proxy;
        proxy.soap->fopen = openReply;
        proxy.endpoint = "http://127.0.0.1:1/velmarService";
        switch (data[0] % 4)
        {
        case 0:
        {
            VelmarSoapResult r;
            proxy.ns__login("u", "p", "i", r);
            break;
        }
        case 1:
        {
            SoapErrorCode c;
            proxy.ns__setDisplayName("u", "p", "d", c);
            break;
        }
        case 2:
        {
            VelmarCategorizedBuddies r;
            proxy.ns__getCategorizedBuddies("u", "p", r);
            break;
        }
        default:
        {
            std::string s;
            proxy.ns__fromCookie("c", s);
            break;
        }
        }
    }
    // The proxy closed its end when it finished with the reply.
    ::close(fds[1]);
    return 0;
}
