#pragma once

// The file media channel as the file-transfer sessions see it: one channel
// moves one file between two peers over the reliable-UDP library, on a thread
// of its own, directly or through the tunnel relay. The sending side listens
// (only for the peer the session negotiated) and the receiving side connects.

#include "velmar/useragent/FileInfo.h"
#include "velmar/useragent/filemedia/FileProgress.h"

#include <cstdint>
#include <string>

struct UdtTransferStats;

namespace Velmar {

class IFileTransferUserAgent;

// One transfer. Made by a factory; owned and deleted by the session that asked
// for it. Every operation except the callbacks runs on the caller's thread and
// never waits on the network; deleting a channel ends its transfer without a
// callback (a partial received file is removed).
//
// Callbacks go to the listener given at creation, on the channel's own thread,
// each with (transfer id, file): onFileFinished when the whole file was sent
// and acknowledged, onFileFinishedByPeer when the whole file was received (the
// file's `path` then names the received file), onFileTransferError on any
// failure. Exactly one of them per started transfer, none after deletion has
// begun. A callback must not delete its channel.
class IFileMediaChannel
{
public:
    virtual ~IFileMediaChannel() = default;

    // Starts the transfer thread in the sending (listening) or receiving
    // (connecting) role. False, and nothing starts, when the channel has no
    // port or was started before.
    virtual bool startSending() = 0;
    virtual bool startReceiving() = 0;

    // The peer's media address (dotted IPv4) and port from the session
    // description. The sender accepts a connection from this address only; the
    // receiver connects to it. In tunnel mode the relay sends there.
    virtual void setRemote(const std::string& address, int port) = 0;
    virtual void remote(std::string& address, int& port) const = 0;
    // The channel's port (the tunnel's port in tunnel mode); 0 when it has none.
    virtual int localPort() const = 0;

    // Fills `stats` from the library while data is moving; true when it did.
    // Untouched otherwise.
    virtual bool progress(UdtTransferStats* stats) = 0;
    // Bytes, size, rate and state at any time; true while data is moving.
    virtual bool progress(FileProgress& out) = 0;

    // The text handed to the callbacks as the transfer's id (the peer).
    virtual void setTransferId(const std::string& id) = 0;
    // The file: the sender reads `path` for `size` bytes; the receiver expects
    // `size` bytes. Set before starting.
    virtual void setFileInfo(const FileInfo& info) = 0;
    // A copy; after a completed receive `path` names the received file, which
    // the user interface then moves to the user's `savePath`.
    virtual FileInfo fileInfo() const = 0;
    // True while no data is moving: before the connection is made and after
    // the data phase ended, however it ended.
    virtual bool isConnectionPending() const = 0;
};

// The process-wide maker of file channels.
class IFileMediaFactory
{
public:
    virtual ~IFileMediaFactory() = default;

    // A new channel for the session's `address`. Its port is searched from
    // *port upwards in steps of 2 inside [lowest, highest) and wraps to the
    // bottom (direct mode), or granted by the tunnel relay (tunnel mode);
    // *port becomes the port obtained, or 0 when there is none. `listener`
    // receives the channel's callbacks. Owned by the caller.
    virtual IFileMediaChannel* createChannel(const std::string& address, std::uint16_t lowest,
                                             std::uint16_t highest, std::uint16_t* port,
                                             IFileTransferUserAgent* listener) = 0;
    // Channels made from now on go through the tunnel relay.
    virtual void setTunnelMode(bool on) = 0;
    virtual bool tunnelMode() const = 0;
    // Ends every live channel's transfer without callbacks and gives its port
    // back. The channels stay objects of their sessions, which still delete
    // them; every operation on them then does nothing.
    virtual void deleteAllChannels() = 0;
};

// The process's factory, made on first use and kept until exit.
IFileMediaFactory* getFileMediaFactory();

// Port range of file channels.
constexpr std::uint16_t kFilePortLowest = 8200;
constexpr std::uint16_t kFilePortHighest = 8500;

} // namespace Velmar
