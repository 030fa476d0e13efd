#pragma once

// The add-contacts wizard's action object: the addresses an import collected,
// the wizard's single operations on the client core (run on the GUI thread and
// waiting for one service call), and the three long operations in worker
// threads: reading the address books, checking and adding the chosen addresses
// as buddies, and sending invitation mails through a small pool of threads.
//
// Workers never touch widgets. They report by posting events to the wizard,
// to this object or to the pool; a worker whose stop flag is set posts nothing
// more. Stopping is cooperative everywhere: a worker ends after the service
// call it is in (the service proxies have time limits), it is never killed.

#include "velmar/Vemvox-QT/shell/QThreadEx.h"

#include <QEvent>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QLocaleUtil;
class QTranslator;
class QWidget;

namespace Velmar {
class Basalt;
class VelmarDoc;
} // namespace Velmar

class AddFriendsFormImplAction : public QObject
{
    Q_OBJECT
public:
    // Result codes of the operations (the wizard's message table).
    enum Code
    {
        Ok = 0,
        EmailEmpty = 1,
        ContactEmpty = 2,
        EmailInvalid = 3,
        ContactInvalid = 4,
        EmailNonAscii = 5,
        ContactNonAscii = 6,
        OwnAddress = 7,
        NotAMessengerList = 8,
        OwnListEmpty = 9,
        NoListLocation = 10,
        AlreadyInvited = 11,
        AlreadyBuddy = 12,
        AlreadyInPhoneBook = 13,
        ContactFormat = 14,
        NoImportSource = 15,
        EmptyImport = 16,
        NotRegistered = 17,
        NothingSelected = 18,
        NeedsInvitationUrl = 19,
        BadPhoneNumber = 20,
        AddressBooksUnreadable = 22,
        MailFailed = 23,
        SomeMailsFailed = 24,
        AddBuddiesFailed = 25,
        AddContactFailed = 26,
        SearchFailed = 27,
        AccountGone = 28,
        ServerUnavailable = 29,
        InternalError = 30,
        AllAlreadyBuddies = 31,
        NoVCardLocation = 32,
        VCardUnreadable = 33,
        MailProgramMissing = 34
    };

    // Import sources (bits of the wizard's check boxes).
    enum Source
    {
        SourceVCardFile = 1,
        SourceDesktopContacts = 2,
        SourceContactFile = 4
    };

    struct ImportedContact
    {
        QString address;
        QString displayName; // empty for addresses from a contact-list file
        bool registered = true;
        bool selected = true;
        bool invited = false;
    };
    using ContactMap = std::map<QString, ImportedContact>;

    // --- events -------------------------------------------------------------------
    enum EventType
    {
        AddressBookImportCompletedType = 13001,
        AddBuddiesCompletedType = 13002,
        SendEmailResultType = 13003,
        SendEmailInvitationsCompletedType = 13004,
        SubThreadEndedType = 13006,
        ThreadEndedType = 13007,
        ThreadPoolEndedType = 13008
    };

    class QActionCompletedEvent : public QEvent
    {
    public:
        QActionCompletedEvent(EventType type, int error) : QEvent(static_cast<QEvent::Type>(type)), error(error) {}
        int error;
    };
    class AddressBookImportCompletedEvent : public QActionCompletedEvent
    {
    public:
        explicit AddressBookImportCompletedEvent(int error) : QActionCompletedEvent(AddressBookImportCompletedType, error) {}
    };
    class AddBuddiesCompletedEvent : public QActionCompletedEvent
    {
    public:
        explicit AddBuddiesCompletedEvent(int error) : QActionCompletedEvent(AddBuddiesCompletedType, error) {}
        std::vector<std::string> added;      // account ids added
        QStringList registered;              // addresses found registered
        std::vector<std::string> addresses;  // SIP addresses of the ids added
        std::string profileVersion;
        int unregistered = 0;                // -1 when the search failed
    };
    class SendEmailResultEvent : public QActionCompletedEvent
    {
    public:
        SendEmailResultEvent(int error, QStringList batch)
            : QActionCompletedEvent(SendEmailResultType, error), batch(std::move(batch))
        {
        }
        QStringList batch;
    };
    class SendEmailInvitationsCompletedEvent : public QActionCompletedEvent
    {
    public:
        SendEmailInvitationsCompletedEvent(int error, QStringList mailed, QStringList failed)
            : QActionCompletedEvent(SendEmailInvitationsCompletedType, error), mailed(std::move(mailed)),
              failed(std::move(failed))
        {
        }
        QStringList mailed;
        QStringList failed;
    };

    // --- threads ------------------------------------------------------------------
    class ActionThread : public QThreadEx
    {
    public:
        ActionThread(AddFriendsFormImplAction& action, QObject* receiver) : mAction(action), mReceiver(receiver) {}

    protected:
        // Posts unless the thread has been asked to stop.
        void report(QObject* to, QEvent* event);
        AddFriendsFormImplAction& mAction;
        QObject* mReceiver;
    };

    class ImportAddressBookThread : public ActionThread
    {
    public:
        ImportAddressBookThread(AddFriendsFormImplAction& action, QObject* receiver, bool vcardFile,
                                QString vcardPath, bool desktopContacts, QString contactsFolder, std::string sipDomain);

    protected:
        void run() override;

    private:
        int importContacts();
        bool mVCardFile;
        QString mVCardPath;
        bool mDesktopContacts;
        QString mContactsFolder;
        std::string mSipDomain;
    };

    class AddBuddyListThread : public ActionThread
    {
    public:
        AddBuddyListThread(AddFriendsFormImplAction& action, QObject* receiver, std::string sipDomain)
            : ActionThread(action, receiver), mSipDomain(std::move(sipDomain))
        {
        }

    protected:
        void run() override;

    private:
        void addContacts(AddBuddiesCompletedEvent& result);
        std::string mSipDomain;
    };

    // The mailing: a queue of addresses worked off by up to eight threads, each
    // with its own service proxy, 40 addresses a request. Lives on the GUI thread.
    class SendEmailInvitationsThread : public QObject
    {
    public:
        static constexpr int kBatch = 40;
        static constexpr int kMaxThreads = 8;

        class SendEmailSubThread : public QThreadEx
        {
        public:
            SendEmailSubThread(SendEmailInvitationsThread& pool, std::unique_ptr<Velmar::Basalt> proxy);
            ~SendEmailSubThread() override;

        protected:
            void run() override;

        private:
            SendEmailInvitationsThread& mPool;
            std::unique_ptr<Velmar::Basalt> mProxy;
        };

        SendEmailInvitationsThread(AddFriendsFormImplAction& action, QObject* receiver, QString language,
                                   QString subject, QString sender);
        // Stops every sub-thread and waits for each to end its request.
        ~SendEmailInvitationsThread() override;

        // Queues the chosen unregistered addresses and starts the threads; false
        // when there was nothing to mail (nothing starts).
        bool start();
        void stop();
        bool isStopped() const { return mStop.load(); }
        int threadCount() const { return static_cast<int>(mThreads.size()); }
        int queuedCount();
        QString subject() const { return mSubject; }
        QString sender() const { return mSender; }
        bool anyRunning() const;
        void waitForThreads();

        // How many threads a queue of `n` addresses gets.
        static int threadsFor(int n);

    protected:
        void customEvent(QEvent* event) override;

    private:
        friend class SendEmailSubThread;
        QStringList takeBatch();

        AddFriendsFormImplAction& mAction;
        QObject* mReceiver;
        QString mLanguage;
        QString mSubject;
        QString mSender;
        std::vector<std::unique_ptr<SendEmailSubThread>> mThreads;
        QStringList mQueue;
        QStringList mMailed;
        QStringList mFailed;
        QMutex mQueueMutex;
        std::atomic<bool> mStop{false};
        bool mFinished = false;
    };

    // `form` receives the results (13001, 13002, 13004).
    AddFriendsFormImplAction(Velmar::VelmarDoc* core, QObject* form, const QString& accountId,
                             const QString& displayName, QLocaleUtil* locale, QObject* parent);
    ~AddFriendsFormImplAction() override;

    Velmar::VelmarDoc* core() const { return mCore; }

    // --- single operations (GUI thread) ---------------------------------------------
    int validateEmailAddress(const QString& text) const;
    bool checkPhoneOrSipUri(const QString& text, int& error) const;
    int directInvite(const QString& address);
    int addPhoneBookEntry(const QString& number, const QString& name);
    int sendInvitation(const QString& address, const QString& locale);
    int createInvitation(const QString& address, const QString& locale, QString& url);
    int importContactFile(const QString& path);
    // Hands a composed invitation to the user's mail program (a mailto: link);
    // MailProgramMissing when nothing took it.
    int mailThroughDesktop(const QString& to, const QString& subject, const QString& body);
    static QUrl mailtoUrl(const QString& to, const QString& subject, const QString& body);
    // What opens a mailto: link (the desktop's handler by default).
    std::function<bool(const QUrl&)> openMailLink;

    // --- collections (all under mutex()) ---------------------------------------------
    QMutex& mutex() { return mMutex; }
    // The caller holds mutex().
    ContactMap& fileContacts() { return mFileContacts; }
    ContactMap& addressBookContacts() { return mAddressBookContacts; }
    void clearFileContacts();
    void clearAddressBookContacts();
    void clearAll();
    void setAllSelected(bool selected);
    int fileContactCount();
    int addressBookContactCount();
    int unregisteredCount();
    QStringList selectedAddresses();
    void removeDuplicates();

    // --- long operations -------------------------------------------------------------
    void startImport(int sources, const QString& vcardPath);
    void startAddContacts();
    void startSendingInvitations(const QString& locale, const QString& subject);
    // Asks every worker to stop; no result reaches the wizard afterwards.
    void stopAll();
    bool workersRunning() const;
    // Where the desktop's vCard folder is looked for (tests point it elsewhere).
    void setContactsFolder(const QString& folder) { mContactsFolder = folder; }

    // --- files and languages ---------------------------------------------------------
    static QString addFailedListPath();
    static QString emailFailedListPath();
    // One address a line; UTF-16 with byte-order mark or UTF-8. Nothing for an
    // empty list; a file that cannot be written is skipped.
    static void writeAddressList(const QString& path, const QStringList& addresses, bool utf16);
    void openFailedList(const QString& path, QWidget* owner);
    bool loadInvitationTranslator(const QString& locale, QTranslator& translator) const;
    // (display text, locale name) of every installed language, ordered by the
    // display text; `current` receives the user interface's locale name.
    static QList<QPair<QString, QString>> availableLanguages(const QLocaleUtil* locale, QString* current);
    void buildInvitationMail(const QString& locale, const QString& senderName, const QString& address,
                             const QString& url, const QString& brandName, const QString& homePage, QString& body,
                             QString& subject) const;

protected:
    void customEvent(QEvent* event) override;

private:
    // The entry of an address in either map, the one named first searched
    // first; the lock is held.
    ImportedContact* findEntry(const QString& address, bool addressBookFirst);
    // Removes an entry and keeps the unregistered count; the lock is held.
    void eraseEntry(ContactMap& map, ContactMap::iterator it);
    bool isCollectable(const QString& address, const std::string& sipDomain) const;

    Velmar::VelmarDoc* mCore;
    QObject* mForm;
    QString mAccountId;
    QString mDisplayName;
    QLocaleUtil* mLocale;
    QString mContactsFolder;

    QMutex mMutex;
    ContactMap mFileContacts;
    ContactMap mAddressBookContacts;
    int mUnregisteredCount = 0;

    std::unique_ptr<ImportAddressBookThread> mImportThread;
    std::unique_ptr<AddBuddyListThread> mAddThread;
    std::unique_ptr<SendEmailInvitationsThread> mInvitationPool;
};
