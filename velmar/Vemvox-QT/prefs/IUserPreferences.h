/*
 * Abstract access to the settings of one user, from sign-in data to window layout, so that callers
 * need not know how they are stored. Many getters take a defaultValue, which leaves the choice of
 * fallback to the caller. Lists and maps come back through reference parameters. The on/off
 * notification choices share one integer, read whole with ctrlFlags() or bit by bit through the
 * named bool getters, and written only as a whole.
 */
#pragma once

#include "velmar/clientDriver/IVelmarPreferences.h"

#include <string>
#include <vector>

// The signed-in user's choices: notification flags, dialled numbers, the
// conversation window's font and geometry.
class IUserPreferences
{
public:
    virtual ~IUserPreferences() = default;

    virtual std::string password() const = 0;
    virtual std::string hashedPassword() const = 0;
    // Whether to remember is passed with each call, here and in setAccountId(); rememberMe() can
    // only be read through this interface.
    virtual void setPassword(const std::string& password, bool remember) = 0;
    // Account and domain go in beside the password, so do not expect a hash made for one account
    // to fit another.
    virtual std::string hashPassword(const std::string& accountId, const std::string& domain,
                                     const std::string& password) const = 0;
    virtual std::string accountId() const = 0;
    virtual void setAccountId(const std::string& accountId, bool remember) = 0;
    virtual void setBuddies(const std::string& buddies) = 0;
    virtual std::string buddies() const = 0;
    // "CtrlFlags": bit 0 pop-up on contact online, 1 offline, 2 front on call, 3
    // pop-up on call, 4-7 sounds on call, message, call-me, notify-me, 8-9 sounds
    // on contact online/offline, 10 away when idle, 11 busy in full screen, 12
    // hide offline contacts, 13 save message history, 14 reserved, 15 custom
    // ringtone.
    virtual int ctrlFlags() const = 0;
    // Replaces the set of flags, so start from ctrlFlags() to keep the others. Sound on message
    // (bit 5, 32) together with away when idle (bit 10, 1024) makes 1056.
    virtual void setCtrlFlags(int flags) = 0;
    // This getter and the bool getters that follow, down to soundOnContactOffline(), have no
    // setters of their own; their bits change through setCtrlFlags().
    virtual bool popupOnContactOnline() const = 0;
    virtual bool popupOnContactOffline() const = 0;
    virtual bool bringToFrontOnCall() const = 0;
    virtual bool popupOnIncomingCall() const = 0;
    virtual bool soundOnIncomingCall() const = 0;
    virtual bool soundOnMessage() const = 0;
    virtual bool soundOnCallMe() const = 0;
    virtual bool soundOnNotifyMe() const = 0;
    virtual bool awayWhenIdle() const = 0;
    virtual bool busyInFullScreen() const = 0;
    virtual bool hideOfflineContacts() const = 0;
    virtual bool saveMessageHistory() const = 0;
    virtual bool ctrlFlagBit14() const = 0;
    virtual bool soundOnContactOnline() const = 0;
    virtual bool soundOnContactOffline() const = 0;
    virtual void setRecverClosDialogWhenFinished(bool close) = 0;
    virtual bool recverClosDialogWhenFinished() const = 0;
    virtual void setSenderClosDialogWhenFinished(bool close) = 0;
    virtual bool senderClosDialogWhenFinished() const = 0;
    virtual bool signMeInAutomatically() const = 0;
    virtual void setSignMeInAutomatically(bool on) = 0;
    virtual bool showTip() const = 0;
    virtual void setShowTip(bool show) = 0;
    virtual std::string lastTip() const = 0;
    virtual void setLastTip(const std::string& tip) = 0;
    virtual std::string skinFile() const = 0;
    virtual void setSkinFile(const std::string& file) = 0;
    // Pass an empty list, here and to dialedNumbers(): the signature does not promise that earlier
    // entries are dropped.
    virtual void dialedEmails(std::vector<std::string>& list) const = 0;
    virtual void dialedNumbers(std::vector<std::string>& list) const = 0;
    // Newest first, at most 21; a number containing ',' is refused.
    virtual void addDialedNumber(const std::string& number) = 0;
    // Dialled e-mails and numbers are cleared separately. Only numbers have a method here that
    // adds an entry.
    virtual void clearDialedEmails() = 0;
    virtual void clearDialedNumbers() = 0;
    virtual void setShowDialPad(bool show) = 0;
    virtual bool showDialPad() const = 0;
    virtual std::string language(const std::string& defaultValue) const = 0;
    virtual void setLanguage(const std::string& language) = 0;
    virtual int buddyListSortCol(int defaultValue) const = 0;
    virtual void setBuddyListSortCol(int column) = 0;
    virtual int buddyListSortOrder() const = 0;
    virtual void setBuddyListSortOrder(int order) = 0;
    virtual std::string buddyListColumnOrder() const = 0;
    virtual void setBuddyListColumnOrder(const std::string& order) = 0;
    // The found result tells a stored value from the fallback, which the number alone cannot do
    // when the stored value equals defaultValue.
    virtual int networkType(int defaultValue, bool* found) const = 0;
    virtual void setNetworkType(int type) = 0;
    virtual void outstandingInvitations(Velmar::OutstandingInvitationMap& invitations) const = 0;
    virtual void clearOutstandingInvitations() = 0;
    virtual void resetUserSettings() = 0;
    virtual bool rememberMe() const = 0;
    // The idle time is separate from the choice to go away when idle, which is bit 10 of the
    // control flags.
    virtual void setAwayIdleMinutes(int minutes) = 0;
    virtual int awayIdleMinutes() const = 0;
    virtual void setLoginAsStatus(int status) = 0;
    virtual int loginAsStatus() const = 0;
    virtual void setImFormFontFamily(const std::string& family) = 0;
    virtual std::string imFormFontFamily(const std::string& defaultValue) const = 0;
    virtual void setImFormFontSize(int size) = 0;
    virtual int imFormFontSize(int defaultValue) const = 0;
    virtual void setImFormFontStyle(int style) = 0;
    virtual int imFormFontStyle(int defaultValue) const = 0;
    virtual void setImFormFontEffect(int effect) = 0;
    virtual int imFormFontEffect(int defaultValue) const = 0;
    virtual void setImFormColor(const std::string& color) = 0;
    virtual std::string imFormColor(const std::string& defaultValue) const = 0;
    virtual void setImFormWidth(int width) = 0;
    virtual void setImFormHeight(int height) = 0;
    // A stored 0 is replaced by the default (in memory) before it is returned.
    virtual int imFormWidth(int defaultValue) = 0;
    // Not const, like imFormWidth() and the two position getters below, so these cannot be called
    // through a const reference, while the font getters can.
    virtual int imFormHeight(int defaultValue) = 0;
    virtual void setImFormPos(int x, int y) = 0;
    virtual int imFormPosX(int defaultValue) = 0;
    virtual int imFormPosY(int defaultValue) = 0;
    virtual int buddyDoubleClickBehavior() const = 0;
    virtual void setBuddyDoubleClickBehavior(int behavior) = 0;
    virtual int wavInDeviceMode() const = 0;
    virtual void setWavInDeviceMode(int mode) = 0;
    virtual int wavOutDeviceMode() const = 0;
    virtual void setWavOutDeviceMode(int mode) = 0;
    virtual int ringOutDeviceMode() const = 0;
    virtual void setRingOutDeviceMode(int mode) = 0;
    virtual std::string ringtoneFilename() const = 0;
    virtual void setRingtoneFilename(const std::string& file) = 0;
    // The choice to use a custom ringtone is bit 15 of the control flags (32768), separate from
    // the file name, so setting a file does not by itself say that it is to be played.
    virtual bool useCustomRingtone() const = 0;
    virtual std::string vncAbsPath() const = 0;
    // The one setter here that returns a result, so a caller can learn that the path was not
    // taken.
    virtual bool setVncAbsPath(const std::string& path) = 0;
};
