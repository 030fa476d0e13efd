#pragma once

// The byte format of the tunnel stream: an 8-byte header (command, payload
// length, both big-endian) and a payload. Client payloads start with a fixed
// word and a zero word; server payloads start with 8 bytes the client skips.
// Builders write whole frames into a caller's buffer; readers check every field
// against the payload they came in.

#include <cstddef>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace VxTunnels {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kPrefixSize = 8;
// A received payload may be this long, not longer.
constexpr std::uint32_t kMaxPayload = 98304;
// Challenge bytes kept from the server.
constexpr std::size_t kMaxChallenge = 4096;
// Room of a Data frame buffer: header, prefix, address fields and data.
constexpr std::size_t kDataFieldsSize = 12;
constexpr std::size_t kMaxDataBytes = kMaxPayload - kPrefixSize - kDataFieldsSize; // 98284
constexpr std::size_t kDataFrameRoom = kHeaderSize + kPrefixSize + kDataFieldsSize + kMaxDataBytes;

enum Command : std::uint32_t
{
    kPing = 1,
    kVersionVerify = 2,
    kChallengeReply = 100,
    kDisconnect = 101,
    kHello = 200,
    kClientReady = 201,
    kSipPortRequest = 202,
    kMediaPortRequest = 203,
    kCloseMediaPort = 204,
    kDataToServer = 205,
    kChallenge = 300,
    kServerReady = 301,
    kPortGrant = 302,
    kDataFromServer = 303,
    kServerNotify = 306,
};

// The word every client payload starts with.
inline constexpr std::uint8_t kFixedWord[4] = {0xDA, 0x1F, 0x7A, 0xD1};
inline constexpr std::uint8_t kVersionBytes[4] = {0x01, 0x00, 0x04, 0x42};
inline constexpr char kLeaveText[] = "I'd like to leave now.";
constexpr std::uint32_t kLeaveReason = 200;

using RequestId = std::array<std::uint8_t, 16>;

// The identifier of the SIP port request: 00 01 ... 0F.
RequestId sipRequestId();
// The identifier of a media port request: 12 zero bytes and the channel key in
// this machine's byte order.
RequestId mediaRequestId(std::uint32_t key);
// The channel key of a media request identifier; false when the identifier is
// not one (its first 12 bytes are not zero).
bool keyOfMediaRequest(const RequestId& id, std::uint32_t& key);

void put16(std::uint8_t* at, std::uint32_t v);
void put32(std::uint8_t* at, std::uint32_t v);
std::uint16_t get16(const std::uint8_t* at);
std::uint32_t get32(const std::uint8_t* at);

// Builders. `out` must hold the frame; each returns the frame's total length.
// A frame without fields after the prefix (Ping, Client ready).
std::size_t buildEmpty(std::uint8_t* out, Command command);
std::size_t buildVersionVerify(std::uint8_t* out);
// `randomBlock` is 20 bytes, used only with a non-empty login name.
std::size_t buildHello(std::uint8_t* out, const std::string& login, const std::string& serverAddress,
                       const std::uint8_t* randomBlock);
constexpr std::size_t helloLength(std::size_t loginLength, std::size_t addressLength)
{
    return kHeaderSize + 44 + loginLength + addressLength + (loginLength ? 20 : 0);
}
// `digest` 16 bytes, `token` the 32 hexadecimal characters.
std::size_t buildChallengeReply(std::uint8_t* out, const std::uint8_t* digest, const std::string& token);
std::size_t buildPortRequest(std::uint8_t* out, Command command, const RequestId& id);
std::size_t buildCloseMediaPort(std::uint8_t* out, std::uint16_t port);
std::size_t buildDisconnect(std::uint8_t* out);
// Writes header, prefix and the address fields in front of `length` bytes that
// already stand at out + 28. `address` is the IPv4 address in network order.
std::size_t buildDataHeader(std::uint8_t* out, std::uint16_t tunnelPort, std::uint16_t destinationPort,
                            std::uint32_t address, std::size_t length);
// Longest login name and server address text a Hello carries.
constexpr std::size_t kMaxHelloText = 255;
// Room of the control frame buffer: the largest Hello.
constexpr std::size_t kControlRoom = helloLength(kMaxHelloText, kMaxHelloText);

// MD5 over the challenge, ":" and the secret.
std::vector<std::uint8_t> challengeDigest(const std::uint8_t* challenge, std::size_t length,
                                          const std::string& secret);
// 32 lower-case hexadecimal characters for 16 bytes.
std::string hexToken(const std::uint8_t* bytes16);

// Readers of server payloads (the whole payload, its first 8 bytes unread).
struct Challenge
{
    std::uint32_t algorithm = 0;
    std::uint32_t length = 0; // as announced
    std::vector<std::uint8_t> bytes;
};
bool readChallenge(const std::uint8_t* payload, std::size_t size, Challenge& out);

struct ChallengeReply
{
    std::uint32_t blobSize = 0;
    std::uint16_t keySize = 0;
};
bool readChallengeReply(const std::uint8_t* payload, std::size_t size, ChallengeReply& out);

struct ServerReady
{
    std::uint32_t word = 0;
    bool newSession = false;
    std::uint32_t timeout = 0;
    std::uint16_t redirectPort = 0;
};
bool readServerReady(const std::uint8_t* payload, std::size_t size, ServerReady& out);

struct PortGrant
{
    RequestId id{};
    std::uint16_t port = 0;
};
bool readPortGrant(const std::uint8_t* payload, std::size_t size, PortGrant& out);

struct DataPacket
{
    std::uint16_t port = 0;
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
};
bool readData(const std::uint8_t* payload, std::size_t size, DataPacket& out);

struct DisconnectNotice
{
    std::uint32_t reason = 0;
    std::string text;
};
bool readDisconnect(const std::uint8_t* payload, std::size_t size, DisconnectNotice& out);

} // namespace VxTunnels
