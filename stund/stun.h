#pragma once

// Classic STUN (no magic cookie, 128-bit transaction ids): the message model, its
// encoder and decoder, the NAT classification that both programs run, and the
// server half used by our own test server.
//
// Diagnostics: "error lines" always go to std::clog; "verbose lines" only when
// the caller passes verbose = true.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "stund/udp.h"

constexpr int STUN_MAX_STRING = 256;
constexpr int STUN_MAX_UNKNOWN_ATTRIBUTES = 8;
constexpr std::uint16_t STUN_PORT = 3478;

// An IPv4 transport address, both fields in host byte order.
struct StunAddress
{
    std::uint16_t port = 0;
    std::uint32_t addr = 0;
};

bool operator==(const StunAddress& a, const StunAddress& b);

// Message types.
constexpr std::uint16_t BindRequestMsg = 0x0001;
constexpr std::uint16_t BindResponseMsg = 0x0101;
constexpr std::uint16_t BindErrorResponseMsg = 0x0111;
constexpr std::uint16_t SharedSecretRequestMsg = 0x0002;
constexpr std::uint16_t SharedSecretResponseMsg = 0x0102;

// Attribute types.
constexpr std::uint16_t MappedAddress = 0x0001;
constexpr std::uint16_t ResponseAddress = 0x0002;
constexpr std::uint16_t ChangeRequest = 0x0003;
constexpr std::uint16_t SourceAddress = 0x0004;
constexpr std::uint16_t ChangedAddress = 0x0005;
constexpr std::uint16_t Username = 0x0006;
constexpr std::uint16_t Password = 0x0007;
constexpr std::uint16_t MessageIntegrity = 0x0008;
constexpr std::uint16_t ErrorCode = 0x0009;
constexpr std::uint16_t UnknownAttribute = 0x000A;
constexpr std::uint16_t ReflectedFrom = 0x000B;

constexpr std::uint32_t ChangeIpFlag = 0x04;
constexpr std::uint32_t ChangePortFlag = 0x02;

constexpr std::uint8_t IPv4Family = 0x01;
constexpr std::uint8_t IPv6Family = 0x02;

struct StunMsgHdr
{
    std::uint16_t msgType = 0;
    std::uint16_t msgLength = 0; // bytes after the 20-byte header
    std::uint8_t id[16] = {};
};

struct StunAtrAddress
{
    std::uint8_t pad = 0;
    std::uint8_t family = 0;
    StunAddress ipv4;
};

struct StunAtrChangeRequest
{
    std::uint32_t value = 0;
};

struct StunAtrString
{
    char value[STUN_MAX_STRING + 1] = {};
    std::uint16_t sizeValue = 0;
};

struct StunAtrIntegrity
{
    char hash[20] = {};
};

struct StunAtrError
{
    std::uint16_t pad = 0;
    std::uint8_t errorClass = 0;
    std::uint8_t number = 0;
    char reason[STUN_MAX_STRING + 1] = {};
    std::uint16_t sizeReason = 0;
};

struct StunAtrUnknown
{
    std::uint16_t attrType[STUN_MAX_UNKNOWN_ATTRIBUTES] = {};
    std::uint16_t numAttributes = 0;
};

struct StunMessage
{
    StunMsgHdr msgHdr;

    bool hasMappedAddress = false;
    StunAtrAddress mappedAddress;
    bool hasResponseAddress = false;
    StunAtrAddress responseAddress;
    bool hasChangeRequest = false;
    StunAtrChangeRequest changeRequest;
    bool hasSourceAddress = false;
    StunAtrAddress sourceAddress;
    bool hasChangedAddress = false;
    StunAtrAddress changedAddress;
    bool hasUsername = false;
    StunAtrString username;
    bool hasPassword = false;
    StunAtrString password;
    bool hasMessageIntegrity = false;
    StunAtrIntegrity messageIntegrity;
    bool hasErrorCode = false;
    StunAtrError errorCode;
    bool hasUnknownAttributes = false;
    StunAtrUnknown unknownAttributes;
    bool hasReflectedFrom = false;
    StunAtrAddress reflectedFrom;
};

// Verdict of stunClassifyNat.
enum StunNatResult
{
    StunTypeUnknown = 0,
    StunTypeOpen = 1,
    StunTypeConeNat = 2,
    StunTypeRestrictedNat = 3,
    StunTypePortRestrictedNat = 4,
    StunTypeSymNat = 5,
    StunTypeSymFirewall = 6,
    StunTypeBlocked = 7,
    StunTypeFailure = 8
};

// ---- messages -------------------------------------------------------------

// Decodes one datagram. Never throws; on false the message may be partly filled.
bool stunDecodeMessage(const char* buf, unsigned int bufLen, StunMessage& msg, bool verbose);

// Encodes `msg` into `buf`; with a password of size > 0 a MESSAGE-INTEGRITY
// (HMAC-SHA1 keyed with the password) ends the message. Returns the bytes
// written, or 0 when `bufLen` cannot hold the message (2048 always can).
unsigned int stunSerializeMessage(char* buf, unsigned int bufLen, const StunMessage& msg,
                                  const StunAtrString& password, bool verbose);

// A Binding Request with a fresh random id; a test id other than 0 replaces the
// id's first byte. CHANGE-REQUEST is always present.
void stunMakeBindingRequest(StunMessage& msg, const StunAtrString& username, bool changePort,
                            bool changeIp, int testId);

// Splits "host[:port]" and resolves host. The port is the number after the colon,
// or `defaultPort` without a colon or when something follows the number; it must
// lie in 1024..65534. A host starting with a digit must be a dotted IPv4 address.
// On false, `hostAddr` and `port` are left as they were.
bool stunParseHostAndPort(const char* peerName, std::uint32_t& hostAddr, std::uint16_t& port,
                          std::uint16_t defaultPort);

// stunParseHostAndPort with port 3478; on false the port becomes 65535 and the
// address is left as it was (callers start it at 0 and treat 0 as unusable).
bool stunParseServerName(const char* serverName, StunAddress& stunServerAddr);

std::ostream& stunPrintAddress(std::ostream& strm, const StunAddress& addr);
std::ostream& stunPrintTransactionId(std::ostream& strm, const std::uint8_t id[16]);
std::string stunAddressText(const StunAddress& addr);

// 32 bits from the cryptographic random source.
std::uint32_t stunRandom32();

// HMAC-SHA1 of `input` (zero-padded to a multiple of 64 bytes, as classic STUN
// integrity asks) keyed with `key`.
void stunComputeHmac(char hmac[20], const char* input, int length, const char* key, int keySize);

// Whether the MESSAGE-INTEGRITY that ends `buf` is the HMAC of what precedes it
// under `password`. False when the message has no such attribute.
bool stunCheckIntegrity(const char* buf, unsigned int bufLen, const StunAtrString& password);

// A string value (truncated to STUN_MAX_STRING characters).
StunAtrString stunMakeString(const std::string& text);

// A port from 16384 to 32767.
std::uint16_t stunPickPort();

// Opens `count` UDP sockets (at most 3) on consecutive ports from `port` into
// `fds`. A port of 0 is ours to choose: when another program holds one of the
// run, another run is tried. Returns the run's first port, or 0 with every
// socket closed when none opens.
int stunUdpOpenRun(int port, std::uint32_t interfaceIp, bool verbose, int* fds, int count);

// ---- NAT classification ----------------------------------------------------

// Sends test `testNum` (1, 2, 3, 4, 5, 10, 11) from `fd` to `dest`; the test
// number becomes the first byte of the transaction id. The id is stored in
// `sentId` when given, so the caller can recognise the answer.
void stunSendTestRequest(int fd, const StunAddress& dest, const StunAtrString& username,
                         const StunAtrString& password, int testNum, bool verbose,
                         std::uint8_t sentId[16] = nullptr);

// The classic RFC 3489 test sequence from two adjacent local ports (port and
// port + 1; port 0 picks one). `sAddr`, when given, carries the interface to bind
// in and receives the mapped address of test I.
StunNatResult stunClassifyNat(const StunAddress& dest, bool verbose, bool* preservePort = nullptr,
                              bool* hairpin = nullptr, int port = 0, StunAddress* sAddr = nullptr);

// Whether a Binding Response to a request sent to `dest` with CHANGE-REQUEST
// `changeFlags` may come from `source`: the server answers from its own address,
// or, where the request asked for a change, from the address and port that the
// response's CHANGED-ADDRESS names.
bool stunResponseSourceOk(const StunAddress& dest, std::uint32_t changeFlags,
                          const StunAddress& source, const StunMessage& response);

// ---- server side -----------------------------------------------------------

struct StunServerSockets
{
    StunAddress myAddr;
    StunAddress altAddr;
    int myFd = -1;       // A1:P1
    int altPortFd = -1;  // A1:P2
    int altIpFd = -1;    // A2:P1
    int altIpPortFd = -1; // A2:P2
};

// The credentials the server checks MESSAGE-INTEGRITY for. Empty by default: no
// user name is then checked and no password exists in the program.
void stunServerSetTestCredentials(const std::string& username, const std::string& password);

bool stunAnswerRequest(const char* buf, unsigned int bufLen, const StunAddress& from,
                       const StunAddress& myAddr, const StunAddress& altAddr, StunMessage& resp,
                       StunAddress& destination, StunAtrString& hmacPassword, bool& changePort,
                       bool& changeIp, bool verbose);
void stunFillErrorResponse(StunMessage& resp, int cl, int number, const char* reason);
void stunFillSharedSecretResponse(const StunMessage& req, const StunAddress& from, StunMessage& resp);
void stunDeriveUserName(const StunAddress& source, StunAtrString& username);
void stunDerivePassword(const StunAtrString& username, StunAtrString& password);
void stunDeriveCredentials(const StunAddress& source, StunAtrString& username,
                           StunAtrString& password);
std::uint64_t stunSecondsOfDay();
void stunToHexText(const char* data, int len, char* result);

bool stunServerOpen(StunServerSockets& info, const StunAddress& myAddr, const StunAddress& altAddr,
                    bool verbose);
void stunServerClose(StunServerSockets& info);
bool stunServerPoll(StunServerSockets& info, bool verbose);

// ---- socket probes ---------------------------------------------------------

// These wait up to `waitMs` for each answer (-1: without limit).
void stunProbeOnce(const StunAddress& dest, int testNum, bool verbose, StunAddress* sAddr = nullptr,
                   int waitMs = -1);
int stunOpenMappedSocket(const StunAddress& dest, StunAddress& mappedAddr, int port = 0,
                         const StunAddress* srcAddr = nullptr, bool verbose = false,
                         int waitMs = -1);
bool stunOpenSocketPair(const StunAddress& dest, StunAddress& mappedAddr, int& fd1, int& fd2,
                        int port = 0, const StunAddress* srcAddr = nullptr, bool verbose = false,
                        int waitMs = -1);
// Which two of three consecutive mapped ports form an even/odd pair: 0 for the
// first and second, 1 for the second and third, -1 for none.
int stunChooseSocketPair(const std::uint16_t mappedPorts[3]);
