/*
 * Gives each kind of result its own event number and a class that carries its data to the
 * receiver's event handler. The number is all a receiver has to choose the cast, so a number must
 * be posted with the class meant for it. Classes serving several numbers take the type as an
 * argument; the others fix it in their constructor. Strings and lists are copied, while the two
 * large maps travel by shared pointer.
 */
#pragma once

// The events that carry the client core's callbacks (and a few of the window's
// own helpers' results) to the main window. Each copies what the callback gave
// it: strings by value, containers by ownership. Qt owns a posted event and
// deletes it after delivery, or with its receiver when it was never delivered.

#include "velmar/clientDriver/VelmarDoc.h"

#include <QEvent>

#include <memory>
#include <string>
#include <vector>

class QUSBMonitorThread;

namespace VemvoxCustomEvents {

// The numbers lie between QEvent::User (1000) and QEvent::MaxUser (65535), the range Qt leaves to
// applications, so they do not collide with Qt's own events. A new one must stay in that range and
// differ from the rest.
enum EventType
{
    SoftwareUpdate = 1001,
    Invitation = 1002,
    BuddyOnlineNotify = 1003,
    OutgoingCallFailed = 1004,
    BuddyRemoved = 1005,
    PopupCallBuddy = 1006,
    PopupMessageBuddy = 1007,
    PopupNotifyBuddy = 1008,
    TipsOfTheDay = 1009,
    Logined = 1010,
    CoBranderUrl = 1011,
    CanLogin = 1012,
    AddUser = 1013,
    PasswordChanged = 1014,
    UpdateBuddy = 1015,
    UpdateBuddies = 1016,
    NoAudioDevice = 1018,
    HttpProxyAuthRequired = 1019,
    GetContextRetry = 1020,
    VersionInfo = 1021,
    NonPresenceContactRetrieved = 1029,
    NonPresenceContactsRetrieved = 1030,
    NonPresenceContactRemoved = 1031,
    NonPresenceContactRenamed = 1032,
    BuddiesAdded = 1033,
    CategoryAdded = 1043,
    CategoryDeleted = 1044,
    CategoryRenamed = 1045,
    CategorySet = 1046,
    CategorizedBuddiesUpdate = 1047,
    QuitApp = 11003
};

// For comparing or switching on QEvent::type(), which does not accept this enum without a cast.
inline QEvent::Type eventType(EventType t) { return static_cast<QEvent::Type>(t); }

// The common base: a QEvent of one of the numbers above.
class QCustomEvent : public QEvent
{
public:
    explicit QCustomEvent(int type) : QEvent(static_cast<QEvent::Type>(type)) {}
};

// An event without payload (1001, 1009, 1012, 1018, 1019, 1020).
class QPlainEvent : public QCustomEvent
{
public:
    explicit QPlainEvent(EventType type) : QCustomEvent(type) {}
};

class QInvitationEvent : public QCustomEvent
{
public:
    // In the initialiser the name in brackets is the parameter and the one before it the member;
    // the same pattern is used throughout the payload classes.
    explicit QInvitationEvent(const Velmar::InvitationStruct& invitation)
        : QCustomEvent(Invitation), invitation(invitation)
    {
    }
    Velmar::InvitationStruct invitation;
};

// One buddy id: 1003, 1005, 1006, 1007, 1008, 1015.
class QBuddyEvent : public QCustomEvent
{
public:
    QBuddyEvent(EventType type, const std::string& buddy) : QCustomEvent(type), buddy(buddy) {}
    std::string buddy;
};

class QOutgoingCallFailedEvent : public QCustomEvent
{
public:
    QOutgoingCallFailedEvent(const std::string& callee, int code)
        : QCustomEvent(OutgoingCallFailed), callee(callee), code(code)
    {
    }
    std::string callee;
    int code;
};

class QLoginedEvent : public QCustomEvent
{
public:
    // MainFormImpl::onLoggedIn() also builds one on the stack merely to hand the three strings to
    // onSignedIn(), so the class must stay usable without being posted.
    QLoginedEvent(const std::string& displayName, const std::string& webBase, const std::string& cookie)
        : QCustomEvent(Logined), displayName(displayName), webBase(webBase), cookie(cookie)
    {
    }
    std::string displayName;
    // Base address of the account's web pages; onSignedIn() stores the cookie for the address made
    // from it.
    std::string webBase;
    std::string cookie;
};

class QCoBranderUrlEvent : public QCustomEvent
{
public:
    QCoBranderUrlEvent(int code, const std::string& url) : QCustomEvent(CoBranderUrl), code(code), url(url) {}
    int code;
    std::string url;
};

// A result code alone (1013).
class QResultEvent : public QCustomEvent
{
public:
    // The constructor accepts any EventType, so the compiler does not catch a number that belongs
    // to another class.
    QResultEvent(EventType type, int result) : QCustomEvent(type), result(result) {}
    int result;
};

class QPasswordChangedEvent : public QCustomEvent
{
public:
    QPasswordChangedEvent(int result, const std::string& text)
        : QCustomEvent(PasswordChanged), result(result), text(text)
    {
    }
    int result;
    std::string text;
};

class QUpdateBuddiesEvent : public QCustomEvent
{
public:
    // Copies the whole list, so the caller may change or drop its own once the event is made.
    explicit QUpdateBuddiesEvent(const std::vector<std::string>& buddies)
        : QCustomEvent(UpdateBuddies), buddies(buddies)
    {
    }
    std::vector<std::string> buddies;
};

class QVelmarVersionInfoEvent : public QCustomEvent
{
public:
    explicit QVelmarVersionInfoEvent(const VelmarVersionInfo& info) : QCustomEvent(VersionInfo), info(info) {}
    VelmarVersionInfo info;
};

// 1029 (added or retrieved) and 1031 (removed; name empty).
class QNonPresenceContactEvent : public QCustomEvent
{
public:
    QNonPresenceContactEvent(EventType type, const std::string& number, const std::string& name, int result)
        : QCustomEvent(type), number(number), name(name), result(result)
    {
    }
    std::string number;
    std::string name;
    // The meaning depends on the type: handleContactRetrieved() takes 0 as added and 2 as already
    // in the list, handleContactRemoved() takes 0 as removed and 11 as already removed.
    int result;
};

class QNonPresenceContactsRetrievedEvent : public QCustomEvent
{
public:
    // Shares the map instead of copying it. A poster that keeps its pointer must not change the
    // map after posting, since the receiver reads the same object.
    explicit QNonPresenceContactsRetrievedEvent(std::shared_ptr<Velmar::VelmarDoc::StringMap> contacts)
        : QCustomEvent(NonPresenceContactsRetrieved), contacts(std::move(contacts))
    {
    }
    std::shared_ptr<Velmar::VelmarDoc::StringMap> contacts;
};

class QNonPresenceContactRenamedEvent : public QCustomEvent
{
public:
    // A change of name alone has the same old and new number; handleContactRenamed() then keeps
    // the item and sets its name.
    QNonPresenceContactRenamedEvent(const std::string& oldNumber, const std::string& newNumber,
                                    const std::string& newName, int result)
        : QCustomEvent(NonPresenceContactRenamed), oldNumber(oldNumber), newNumber(newNumber), newName(newName),
          result(result)
    {
    }
    std::string oldNumber;
    std::string newNumber;
    std::string newName;
    int result;
};

class QBuddiesAddedEvent : public QCustomEvent
{
public:
    QBuddiesAddedEvent(const std::vector<std::string>& ids, const std::vector<std::string>& addresses,
                       const std::string& profileVersion)
        : QCustomEvent(BuddiesAdded), ids(ids), addresses(addresses), profileVersion(profileVersion)
    {
    }
    std::vector<std::string> ids;
    std::vector<std::string> addresses;
    std::string profileVersion;
};

// 1043, 1044: a folder and the service's answer.
class QCategoryEvent : public QCustomEvent
{
public:
    QCategoryEvent(EventType type, const std::string& name, int result) : QCustomEvent(type), name(name), result(result) {}
    std::string name;
    int result;
};

class QCategoryRenamedEvent : public QCustomEvent
{
public:
    QCategoryRenamedEvent(const std::string& oldName, const std::string& newName, int result)
        : QCustomEvent(CategoryRenamed), oldName(oldName), newName(newName), result(result)
    {
    }
    std::string oldName;
    std::string newName;
    int result;
};

class QCategorySetEvent : public QCustomEvent
{
public:
    QCategorySetEvent(const std::string& buddy, const std::string& category, int result)
        : QCustomEvent(CategorySet), buddy(buddy), category(category), result(result)
    {
    }
    std::string buddy;
    // Empty stands for the default group, as handleCategorySet() reads it.
    std::string category;
    int result;
};

class QCategorizedBuddiesUpdateEvent : public QCustomEvent
{
public:
    explicit QCategorizedBuddiesUpdateEvent(std::shared_ptr<Velmar::VelmarDoc::CategoryMap> categories)
        : QCustomEvent(CategorizedBuddiesUpdate), categories(std::move(categories))
    {
    }
    // Folder names with the buddy ids in each. handleCategorizedBuddies() puts the ids under an
    // empty name, or under the default group's key, into the default group.
    std::shared_ptr<Velmar::VelmarDoc::CategoryMap> categories;
};

// Posted by the removable-drive monitor when the drive the program runs from
// has gone.
class QQuitAppEvent : public QCustomEvent
{
public:
    explicit QQuitAppEvent(QUSBMonitorThread* sender) : QCustomEvent(QuitApp), sender(sender) {}
    // Clears just the event's own pointer; the monitor thread is not owned and is not deleted with
    // the event.
    ~QQuitAppEvent() override { sender = nullptr; }
    QUSBMonitorThread* sender;
};

} // namespace VemvoxCustomEvents
