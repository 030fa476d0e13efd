#pragma once

// The control interface's numbers, shared by the program and by control
// programs (tools/vemvox-control). It rides on the instance channel's frames
// (platform/desktop/InstanceChannel.h); docs/architecture.md describes it whole.

#include <cstdint>

namespace vx::control {

// Window messages (frame kind = kWindowMessageBase + message, two int64
// parameters). The three registered messages have fixed numbers here.
constexpr std::uint32_t kAttachMessage = 0xC201;       // "VemvoxControlAPIAttach", program -> client
constexpr std::uint32_t kDiscoverMessage = 0xC202;     // "VemvoxControlAPIDiscover", client -> program
constexpr std::uint32_t kPeerDiscoverMessage = 0xC203; // "VemvoxControlAPIPeerDiscover" (reserved)

// lParam of the attach message.
constexpr std::int64_t kAttachSignedIn = 0;
constexpr std::int64_t kAttachSignedOut = 1;
constexpr std::int64_t kAttachNowSignedOut = 3;

constexpr std::uint32_t kWmUser = 1024;
enum UserMessage : std::uint32_t
{
    kNextViewTab = kWmUser + 2001,
    kMuteOn = kWmUser + 2002,
    kMuteOff = kWmUser + 2003,
    kAnswer = kWmUser + 2006,
    kHangUp = kWmUser + 2007,
    kRequestMarquee = kWmUser + 2008,
    kRequestCoBrandName = kWmUser + 2009,
    kStartProgram = kWmUser + 2010,
    kRequestCallPeerName = kWmUser + 2011,
    kNoBringToFront = kWmUser + 2012,
    kBringToFront = kWmUser + 2013,
    kNoIncomingPopup = kWmUser + 2014,
    kIncomingPopup = kWmUser + 2015,
    kRequestGroupNames = kWmUser + 2016,
    kRequestContactList = kWmUser + 2018,
    kReleaseSoundDevices = kWmUser + 2255,
    kDetach = kWmUser + 2256,
};

// Data kinds (frame kind below 0x10000).
enum DataKind : std::uint32_t
{
    kReply = 0,                 // replies and call status lines, program -> client
    kCallTarget = 1,            // hand-over: a call target
    kCommand = 3,               // a text command (any kind not named here works too)
    kSoundDevices = 2,          // output name @0, input name @256 (zero-terminated, 256 bytes each)
    kIncomingCall = 0x8001,
    kIncomingRingStopped = 0x8002,
    kCallInProgress = 0x8003,
    kCallFinished = 0x8004,
    kSoundDevicesWithRinging = 0x8005, // as kSoundDevices, plus the ringing name @512
    kMarquee = 0x8006,
    kCoBrandName = 0x8007,
    kCallPeerName = 0x8008,
    kGroupNames = 0x800D,
    kContactList = 0x800E,
    kSignedIn = 0x800F,
    kSignedOut = 0x8010,
    kIncomingCallInfo = 0x8011,
    kRingStoppedInfo = 0x8012,
    kInProgressInfo = 0x8013,
    kFinishedInfo = 0x8014,
    kAccount = 0x8015,
    kMarqueeChanged = 0x8017,
    kCategoryAdded = 0x8018,
    kCategoryRenamed = 0x8019,
    kCategoryDeleted = 0x801A,
    kContactAdded = 0x801B,
    kContactRenamed = 0x801C,
    kContactRemoved = 0x801D,
    kContactMoved = 0x801E,
    kLanguageChanged = 0x801F,
    kAddContact = 0x8020,       // hand-over: a contact to add
};

constexpr int kSoundDevicesLength = 512;
constexpr int kSoundDevicesWithRingingLength = 768;
constexpr int kDeviceNameField = 256;

constexpr const char* kProtocolVersion = "1.0";
constexpr const char* kDefaultDeviceName = "Windows default device";
constexpr const char* kAllDevicesName = "All devices";

} // namespace vx::control
