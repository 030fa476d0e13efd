/*
 * Does the work behind the add-contacts wizard: it checks addresses, adds or invites single
 * contacts, collects imported contacts in two maps, and searches, adds and mails the selected ones
 * from worker threads. An import fills the maps, startAddContacts() then marks which entries are
 * registered, and startSendingInvitations() mails the selected rest, so the steps build on each
 * other in that order. The maps and the unregistered count are shared with the workers under
 * mMutex. Workers post their results to the form and an end notice to their owner, which joins and
 * deletes them; a stopped worker drops its events.
 */
#include "velmar/Vemvox-QT/dialogs/addcontacts/AddFriendsFormImplAction.h"

#include "base/Log.h"
#include "platform/addressbook/QContact.h"
#include "velmar/Vemvox-QT/dialogs/addcontacts/ContactListFile.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"
#include "velmar/Vemvox-QT/shell/QLocaleUtil.h"
#include "velmar/Vemvox-QT/shell/SystemUtils.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/VelmarDoc.h"
#include "velmar/clientDriver/basaltrpc/Basalt.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QSaveFile>
#include <QSet>
#include <QStringEncoder>
#include <QThread>
#include <QTranslator>
#include <QUrlQuery>

#include <algorithm>
#include <exception>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// A worker's end, for its owner to delete it.
class ThreadEndedEvent : public QEvent
{
public:
    // The pointer serves as an identity to compare with the threads the owner still holds; it is
    // not dereferenced by the handlers.
    ThreadEndedEvent(int type, const void* thread) : QEvent(static_cast<QEvent::Type>(type)), thread(thread) {}
    const void* thread;
};

std::string utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

QString lowered(const QString& text)
{
    return text.toLower();
}

} // namespace

// ---- threads ------------------------------------------------------------------------------------------

void AddFriendsFormImplAction::ActionThread::report(QObject* to, QEvent* event)
{
    // A stopped worker must not reach a form that is closing. postEvent() takes ownership of the
    // event, so on this path, where it is not posted, it has to be deleted here.
    if (isStopRequested() || !to)
    {
        delete event;
        return;
    }
    QCoreApplication::postEvent(to, event);
}

AddFriendsFormImplAction::ImportAddressBookThread::ImportAddressBookThread(AddFriendsFormImplAction& action,
                                                                           QObject* receiver, bool vcardFile,
                                                                           QString vcardPath, bool desktopContacts,
                                                                           QString contactsFolder,
                                                                           std::string sipDomain)
    : ActionThread(action, receiver), mVCardFile(vcardFile), mVCardPath(std::move(vcardPath)),
      mDesktopContacts(desktopContacts), mContactsFolder(std::move(contactsFolder)), mSipDomain(std::move(sipDomain))
{
}

int AddFriendsFormImplAction::ImportAddressBookThread::importContacts()
{
    QContact importer;
    // A source that was not asked for counts as read, so the checks at the end see a failure just
    // for requested sources. A stop seen before the folder is opened counts as read too.
    const bool folderRead = !mDesktopContacts || shouldStop() ||
                            importer.importContactsFolder(mContactsFolder, [this] { return shouldStop(); });
    const bool fileRead = !mVCardFile || importer.importVCardFile(mVCardPath);

    // The folder's contacts first, then the file's that are not among them.
    std::vector<QContact::Record> merged = importer.folderContacts();
    // The set starts with the folder's addresses, so when both sources hold an address the
    // folder's record, with its display name, is the one kept.
    QSet<QString> seen;
    for (const QContact::Record& r : merged)
        seen.insert(r.address);
    for (const QContact::Record& r : importer.fileContacts())
    {
        if (shouldStop())
            break;
        if (!seen.contains(r.address))
        {
            seen.insert(r.address);
            merged.push_back(r);
        }
    }

    // Counts the addresses that pass isCollectable(), including those already in the map. It
    // separates "nothing read" from "nothing new": 6 records that are all buddies give
    // merged.size() 6 and collected 0, hence AllAlreadyBuddies.
    int collected = 0;
    {
        QMutexLocker lock(&mAction.mMutex);
        for (const QContact::Record& r : merged)
        {
            if (shouldStop())
                break;
            if (!mAction.isCollectable(r.address, mSipDomain))
                continue;
            if (!mAction.mAddressBookContacts.count(r.address))
                mAction.mAddressBookContacts.emplace(r.address, ImportedContact{r.address, r.displayName});
            ++collected;
        }
    }
    // With both sources requested, this error needs both to fail. If the vCard file fails but the
    // folder yields 5 records, 2 of them collectable, the result is Ok. An unreadable folder on
    // its own has no code here and ends as EmptyImport, because merged is then empty.
    if (mVCardFile && mDesktopContacts && !folderRead && !fileRead)
        return AddressBooksUnreadable;
    if (mVCardFile && !mDesktopContacts && !fileRead)
        return VCardUnreadable;
    if (merged.empty())
        return EmptyImport;
    if (collected == 0)
        return AllAlreadyBuddies;
    return Ok;
}

void AddFriendsFormImplAction::ImportAddressBookThread::run()
{
    // Stays InternalError if importContacts() throws, so the form gets a completion event in that
    // case too.
    int code = InternalError;
    try
    {
        code = importContacts();
    }
    catch (const std::exception& e)
    {
        ErrLog(<< "Address-book import failed: " << e.what());
    }
    report(mReceiver, new AddressBookImportCompletedEvent(code));
    // Posted last, because its handler in the action waits for this thread and then deletes it.
    report(&mAction, new ThreadEndedEvent(ThreadEndedType, this));
}

void AddFriendsFormImplAction::AddBuddyListThread::addContacts(AddBuddiesCompletedEvent& result)
{
    // Works on a copy of the selection, so that the server calls below run without mMutex and the
    // form can go on reading the maps meanwhile.
    const QStringList selected = mAction.selectedAddresses();
    if (selected.isEmpty())
        return;
    Velmar::VelmarDoc* core = mAction.mCore;
    std::vector<std::string> asked;
    for (const QString& a : selected)
        asked.push_back(utf8(a));
    std::vector<std::string> found;
    if (core->searchUserByEmailChunked(asked, found) != 0)
    {
        // The count is set to -1 because without a search answer nobody knows how many are
        // unregistered; zero would read as "all registered".
        result.error = SearchFailed;
        result.unregistered = -1;
        return;
    }
    QSet<QString> foundSet;
    for (const std::string& f : found)
        foundSet.insert(lowered(QString::fromStdString(f)));

    std::vector<std::string> registered;
    {
        // Splits the selection by the search answer: of 5 selected with 3 found, 3 go into
        // registered and the count becomes 2. The entry may have been cleared since the selection
        // was copied, hence the null test; the address is still counted.
        QMutexLocker lock(&mAction.mMutex);
        int unregistered = 0;
        for (const QString& address : selected)
        {
            const bool known = foundSet.contains(lowered(address));
            if (ImportedContact* entry = mAction.findEntry(address, true))
                entry->registered = known;
            if (known)
            {
                registered.push_back(utf8(address));
                result.registered.append(address);
            }
            else
                ++unregistered;
        }
        mAction.mUnregisteredCount = unregistered;
        result.unregistered = unregistered;
    }
    // The search result stands even when nobody is registered. A stop is checked here because the
    // next call changes the user's contact list on the server.
    if (registered.empty() || shouldStop())
        return;
    std::vector<std::string> added;
    if (core->addBuddyList(registered, added, result.profileVersion) != 0)
    {
        result.error = AddBuddiesFailed;
        return;
    }
    QSet<QString> addedSet;
    {
        // The lock is taken again just for marking the entries, after the server call has
        // returned.
        QMutexLocker lock(&mAction.mMutex);
        for (const std::string& id : added)
        {
            const QString address = QString::fromStdString(id);
            addedSet.insert(lowered(address));
            if (ImportedContact* entry = mAction.findEntry(address, false))
                entry->invited = true;
        }
    }
    // The ids and their SIP addresses are kept in the same order, so index i in one list belongs
    // to index i in the other.
    result.added = added;
    for (const std::string& id : added)
        result.addresses.push_back(Velmar::accountIdToAor(id, mSipDomain));
}

void AddFriendsFormImplAction::AddBuddyListThread::run()
{
    auto* result = new AddBuddiesCompletedEvent(Ok);
    try
    {
        addContacts(*result);
    }
    catch (const std::exception& e)
    {
        ErrLog(<< "Adding contacts failed: " << e.what());
        // The result has not been posted yet, so this thread still owns it. It is replaced rather
        // than reused, because it may be half filled.
        delete result;
        result = new AddBuddiesCompletedEvent(InternalError);
    }
    report(mReceiver, result);
    report(&mAction, new ThreadEndedEvent(ThreadEndedType, this));
}

// ---- the mailing --------------------------------------------------------------------------------------

AddFriendsFormImplAction::SendEmailInvitationsThread::SendEmailSubThread::SendEmailSubThread(
    SendEmailInvitationsThread& pool, std::unique_ptr<Velmar::Basalt> proxy)
    : mPool(pool), mProxy(std::move(proxy))
{
}

// run() uses mProxy and the pool, so the thread has to end before the members are destroyed.
AddFriendsFormImplAction::SendEmailInvitationsThread::SendEmailSubThread::~SendEmailSubThread()
{
    stopAndWait();
}

// Takes batches from the shared queue until it is empty, so a thread with quick requests simply
// handles more of them. A request in progress is not broken off; a stop takes effect once it
// returns, and its result is then dropped.
void AddFriendsFormImplAction::SendEmailInvitationsThread::SendEmailSubThread::run()
{
    try
    {
        while (!shouldStop())
        {
            const QStringList batch = mPool.takeBatch();
            if (batch.isEmpty())
                break;
            std::vector<std::string> emails;
            for (const QString& a : batch)
                emails.push_back(utf8(a));
            const int code = mPool.mAction.mCore->inviteBuddiesByEmail(emails, utf8(mPool.mLanguage), mProxy.get());
            if (shouldStop())
                break;
            // The server gives one code for the whole batch, so a failure marks every address in
            // it as failed.
            QCoreApplication::postEvent(&mPool, new SendEmailResultEvent(code == 0 ? Ok : MailFailed, batch));
        }
    }
    catch (const std::exception& e)
    {
        ErrLog(<< "Sending invitations failed: " << e.what());
    }
    // Sent after an exception as well, or the pool would wait for this thread forever and not
    // report completion. It follows this thread's batch results in the event queue, so the pool
    // has counted them all when the notice arrives.
    if (!shouldStop())
        QCoreApplication::postEvent(&mPool, new ThreadEndedEvent(SubThreadEndedType, this));
}

AddFriendsFormImplAction::SendEmailInvitationsThread::SendEmailInvitationsThread(AddFriendsFormImplAction& action,
                                                                                 QObject* receiver, QString language,
                                                                                 QString subject, QString sender)
    : mAction(action), mReceiver(receiver), mLanguage(std::move(language)), mSubject(std::move(subject)),
      mSender(std::move(sender))
{
}

// All threads are told to stop before the first wait, so their last requests run out side by side
// instead of one after another.
AddFriendsFormImplAction::SendEmailInvitationsThread::~SendEmailInvitationsThread()
{
    stop();
    waitForThreads();
    mThreads.clear();
}

int AddFriendsFormImplAction::SendEmailInvitationsThread::threadsFor(int n)
{
    // Integer division leaves a remainder that needs no thread of its own: 2 * kBatch + 1
    // addresses give 2 threads, if kMaxThreads allows, and one of them takes the last address as a
    // further batch. Fewer than kBatch addresses divide to 0, which the lower bound raises to 1.
    return std::clamp(n / kBatch, 1, kMaxThreads);
}

// Fills the queue with the selected entries not marked registered, so the search of
// startAddContacts() should have run first. An address present in both maps would be queued twice;
// removeDuplicates() prevents that after an import. Returns false, with no thread made, when there
// is nothing to mail.
bool AddFriendsFormImplAction::SendEmailInvitationsThread::start()
{
    {
        // mMutex is taken before mQueueMutex. Code that needs both must keep this order, or two
        // threads could block each other.
        QMutexLocker actionLock(&mAction.mMutex);
        QMutexLocker queueLock(&mQueueMutex);
        mQueue.clear();
        for (const ContactMap* map : {&mAction.mFileContacts, &mAction.mAddressBookContacts})
            for (const auto& [address, entry] : *map)
                if (!entry.registered && entry.selected)
                    mQueue.append(address);
    }
    const int n = queuedCount();
    if (n == 0)
        return false;
    // Each thread gets a service proxy of its own, created here on the calling thread before any
    // of them starts.
    const int threads = threadsFor(n);
    for (int i = 0; i < threads; ++i)
        mThreads.push_back(std::make_unique<SendEmailSubThread>(*this, mAction.mCore->createServiceProxy()));
    for (auto& t : mThreads)
        t->start();
    return true;
}

int AddFriendsFormImplAction::SendEmailInvitationsThread::queuedCount()
{
    QMutexLocker lock(&mQueueMutex);
    return static_cast<int>(mQueue.size());
}

QStringList AddFriendsFormImplAction::SendEmailInvitationsThread::takeBatch()
{
    // Copying and removing happen under one lock, so no address goes to two threads. With kBatch +
    // 3 addresses left, successive calls return kBatch, then 3, then an empty list, which tells
    // the thread to end.
    QMutexLocker lock(&mQueueMutex);
    const qsizetype n = std::min<qsizetype>(kBatch, mQueue.size());
    QStringList batch = mQueue.mid(0, n);
    mQueue.remove(0, n);
    return batch;
}

// Raises flags and returns without waiting. mStop also makes customEvent() ignore results that are
// already queued.
void AddFriendsFormImplAction::SendEmailInvitationsThread::stop()
{
    mStop = true;
    for (auto& t : mThreads)
        t->stop();
}

bool AddFriendsFormImplAction::SendEmailInvitationsThread::anyRunning() const
{
    return std::any_of(mThreads.begin(), mThreads.end(), [](const auto& t) { return t->isRunning(); });
}

void AddFriendsFormImplAction::SendEmailInvitationsThread::waitForThreads()
{
    for (auto& t : mThreads)
        t->wait();
}

// Runs in the thread the pool object lives in, not in the sending threads, so mThreads, mMailed
// and mFailed need no lock. The contact entries do, as they are shared with other workers.
void AddFriendsFormImplAction::SendEmailInvitationsThread::customEvent(QEvent* event)
{
    if (mStop)
        return;
    const int type = static_cast<int>(event->type());
    if (type == SendEmailResultType)
    {
        auto* e = static_cast<SendEmailResultEvent*>(event);
        {
            QMutexLocker lock(&mAction.mMutex);
            for (const QString& address : e->batch)
            {
                if (ImportedContact* entry = mAction.findEntry(address, true))
                    entry->invited = e->error == Ok;
            }
        }
        (e->error == Ok ? mMailed : mFailed) << e->batch;
        // Qt deletes the received event after this handler, so the form is sent a copy instead of
        // the event itself.
        QCoreApplication::postEvent(mReceiver, new SendEmailResultEvent(e->error, e->batch));
    }
    else if (type == SubThreadEndedType)
    {
        const void* ended = static_cast<ThreadEndedEvent*>(event)->thread;
        auto it = std::find_if(mThreads.begin(), mThreads.end(), [&](const auto& t) { return t.get() == ended; });
        if (it == mThreads.end())
            return;
        (*it)->wait();
        // The notice is posted from inside run(), so the thread may still be finishing; it is
        // waited for before being destroyed.
        mThreads.erase(it);
        if (mThreads.empty() && !mFinished)
        {
            mFinished = true;
            // Any failed batch gives SomeMailsFailed, even if no mail went out: 20 mailed and 10
            // failed give it, and so do 0 and 10. MailFailed is left for the case that no batch
            // reported at all, for instance because the requests threw.
            const int code = !mFailed.isEmpty() ? SomeMailsFailed : mMailed.isEmpty() ? MailFailed : Ok;
            QCoreApplication::postEvent(mReceiver, new SendEmailInvitationsCompletedEvent(code, mMailed, mFailed));
            // The action deletes this pool on receiving the notice. It is posted rather than
            // called directly, because the pool is still inside its own handler here.
            QCoreApplication::postEvent(&mAction, new ThreadEndedEvent(ThreadPoolEndedType, this));
        }
    }
}

// ---- the action object ---------------------------------------------------------------------------------

AddFriendsFormImplAction::AddFriendsFormImplAction(Velmar::VelmarDoc* core, QObject* form, const QString& accountId,
                                                   const QString& displayName, QLocaleUtil* locale, QObject* parent)
    : QObject(parent), mCore(core), mForm(form), mAccountId(accountId), mDisplayName(displayName), mLocale(locale),
      mContactsFolder(QContact::desktopContactsFolder())
{
    setObjectName(QStringLiteral("mAddFriendsFormImplAction"));
    // Kept as a replaceable function. The fully encoded form preserves the percent escapes that
    // mailtoUrl() put into the subject and body.
    openMailLink = [](const QUrl& url) { return shellOpen(url.toString(QUrl::FullyEncoded)); };
}

AddFriendsFormImplAction::~AddFriendsFormImplAction()
{
    // The workers hold references to this object and use its maps and mutex, so they are stopped
    // and destroyed before the contacts are cleared.
    stopAll();
    mImportThread.reset();
    mAddThread.reset();
    mInvitationPool.reset();
    clearAll();
}

// The checks run from the most basic to the most specific, so the user gets the message that fits
// best: empty, then non-ASCII, then malformed, then the user's own address. The last one ignores
// letter case.
int AddFriendsFormImplAction::validateEmailAddress(const QString& text) const
{
    if (text.isEmpty())
        return EmailEmpty;
    const QByteArray bytes = text.toUtf8();
    if (Velmar::hasNonAsciiChars(bytes.constData()))
        return EmailNonAscii;
    if (!Velmar::isValidEmail(bytes.constData()))
        return EmailInvalid;
    if (text.compare(mAccountId, Qt::CaseInsensitive) == 0)
        return OwnAddress;
    return Ok;
}

// Sets error for empty and non-ASCII text only. When the text is neither a SIP URI nor a phone
// number, it returns false and leaves error as it was, so the caller must put a fitting code there
// beforehand.
bool AddFriendsFormImplAction::checkPhoneOrSipUri(const QString& text, int& error) const
{
    if (text.isEmpty())
    {
        error = ContactEmpty;
        return false;
    }
    const QByteArray bytes = text.toUtf8();
    if (Velmar::hasNonAsciiChars(bytes.constData()))
    {
        error = ContactNonAscii;
        return false;
    }
    return Velmar::isValidUri(bytes.constData(), "sip") || Velmar::parsePhoneNumber(bytes.constData()) != 0;
}

int AddFriendsFormImplAction::directInvite(const QString& address)
{
    // Uses the result as a condition, which relies on Ok being zero.
    if (const int error = validateEmailAddress(address))
        return error;
    if (!mCore)
        return AddContactFailed;
    switch (mCore->directInvitation(utf8(address)))
    {
    case 0: return Ok;
    case 1: return NotRegistered;
    case 2: return AlreadyBuddy;
    case 3: return AlreadyInvited;
    case Velmar::VelmarDoc::ServerError: return ServerUnavailable;
    default: return AddContactFailed;
    }
}

int AddFriendsFormImplAction::addPhoneBookEntry(const QString& number, const QString& name)
{
    if (!mCore || number.isEmpty())
        return AddContactFailed;
    const std::string id = utf8(number);
    // Checked locally first to spare a server request. The server can still answer that the
    // contact exists, and that answer maps to the same code below.
    if (mCore->isContact(id))
        return AlreadyInPhoneBook;
    // An entry without a name is stored under its number, so it has something to show in the list.
    switch (mCore->addContact(id, utf8(name.isEmpty() ? number : name)))
    {
    case 0: mCore->getContacts(); return Ok;
    case 2:
    case Velmar::VelmarDoc::ContactAlreadyExists: return AlreadyInPhoneBook;
    case Velmar::VelmarDoc::ServerError:
    case Velmar::VelmarDoc::Failed: return ServerUnavailable;
    case Velmar::VelmarDoc::InvalidContactFormat: return ContactFormat;
    default: return AddContactFailed;
    }
}

int AddFriendsFormImplAction::sendInvitation(const QString& address, const QString& locale)
{
    if (!mCore || mCore->inviteBuddyByEmail(utf8(address), utf8(locale)) != 0)
        return MailFailed;
    return Ok;
}

int AddFriendsFormImplAction::createInvitation(const QString& address, const QString& locale, QString& url)
{
    // Cleared first, so that url is empty after every failure and cannot still hold an earlier
    // link.
    url.clear();
    if (!mCore)
        return ServerUnavailable;
    std::string made;
    const int code = mCore->createInvitation(utf8(address), utf8(locale), made);
    if (code == 2)
        return AccountGone;
    // An answer without a link is no invitation.
    if (code != 0 || made.empty())
        return ServerUnavailable;
    url = QString::fromStdString(made);
    return Ok;
}

// Decides whether an imported address may enter the maps: ASCII, well formed, not the user's own,
// and not yet a buddy. Callers already hold mMutex, so it must not lock it. Without a core the
// buddy test is skipped and the address passes.
bool AddFriendsFormImplAction::isCollectable(const QString& address, const std::string& sipDomain) const
{
    const QByteArray bytes = address.toUtf8();
    if (Velmar::hasNonAsciiChars(bytes.constData()) || !Velmar::isValidEmail(bytes.constData()))
        return false;
    if (address.compare(mAccountId, Qt::CaseInsensitive) == 0)
        return false;
    // Someone already in the list is not asked for twice.
    return !mCore || !mCore->getBuddy(Velmar::accountIdToAor(utf8(lowered(address)), sipDomain));
}

// Reads the file on the calling thread, unlike the address-book import. The previous file's
// contacts are dropped before reading, so they are gone even if the new file turns out to be
// unreadable.
int AddFriendsFormImplAction::importContactFile(const QString& path)
{
    if (path.isEmpty())
        return NoListLocation;
    clearFileContacts();
    // The ending selects the reader and also which error is reported if nothing usable is read.
    const bool own = path.endsWith(QLatin1String(".vxc"));
    QSet<QString> read;
    const bool ok = own ? readOwnContactList(path, read) : readMessengerContactList(path, read);
    // Blank entries are removed before the emptiness test, so a file that yields nothing but
    // blanks counts as empty.
    read.remove(QString());
    if (!ok || read.isEmpty())
        return own ? OwnListEmpty : NotAMessengerList;
    const std::string domain = mCore ? mCore->sipDomain() : std::string();
    int collected = 0;
    // Locked only now, after the slow reading and after clearFileContacts(), which takes the same
    // mutex itself. Of 4 addresses read, with one the user's own and one a buddy, 2 are collected
    // and the result is Ok.
    QMutexLocker lock(&mMutex);
    for (const QString& address : read)
        if (isCollectable(address, domain))
        {
            mFileContacts.emplace(address, ImportedContact{address, QString()});
            ++collected;
        }
    return collected == 0 ? AllAlreadyBuddies : Ok;
}

QUrl AddFriendsFormImplAction::mailtoUrl(const QString& to, const QString& subject, const QString& body)
{
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    url.setPath(to);
    QUrlQuery query;
    // Line breaks travel as CR LF in a mailto body.
    QString crlf = body;
    // Everything is reduced to LF first and then expanded, so existing CR LF pairs are not
    // doubled: "a\r\nb\nc" becomes "a\r\nb\r\nc".
    crlf.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    // The values are encoded by hand so that characters with a meaning in a query cannot split it:
    // "A & B" becomes "A%20%26%20B".
    query.setQueryItems({{QStringLiteral("subject"), QString::fromLatin1(QUrl::toPercentEncoding(subject))},
                         {QStringLiteral("body"), QString::fromLatin1(QUrl::toPercentEncoding(crlf))}});
    url.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return url;
}

int AddFriendsFormImplAction::mailThroughDesktop(const QString& to, const QString& subject, const QString& body)
{
    const QByteArray bytes = to.toUtf8();
    if (!Velmar::isValidEmail(bytes.constData()) || Velmar::hasNonAsciiChars(bytes.constData()))
        return EmailInvalid;
    // Ok means that the link was handed over for opening, not that a mail was sent; the user still
    // has to send it from the mail program.
    return openMailLink && openMailLink(mailtoUrl(to, subject, body)) ? Ok : MailProgramMissing;
}

// ---- collections ---------------------------------------------------------------------------------------

AddFriendsFormImplAction::ImportedContact* AddFriendsFormImplAction::findEntry(const QString& address,
                                                                             bool addressBookFirst)
{
    // The caller must hold mMutex and keep it for as long as it uses the returned pointer, since
    // another thread could otherwise erase the entry. The flag decides which map wins when both
    // hold the address.
    ContactMap* maps[2] = {&mAddressBookContacts, &mFileContacts};
    if (!addressBookFirst)
        std::swap(maps[0], maps[1]);
    for (ContactMap* map : maps)
        if (auto it = map->find(address); it != map->end())
            return &it->second;
    return nullptr;
}

void AddFriendsFormImplAction::eraseEntry(ContactMap& map, ContactMap::iterator it)
{
    // Keeps the unregistered count in step with the maps: with a count of 2, erasing an
    // unregistered entry leaves 1 and erasing a registered one leaves 2. The test for zero is
    // needed because entries can be erased before a search has set the count. The caller holds
    // mMutex.
    if (!it->second.registered && mUnregisteredCount > 0)
        --mUnregisteredCount;
    map.erase(it);
}

void AddFriendsFormImplAction::clearFileContacts()
{
    QMutexLocker lock(&mMutex);
    // Erases one by one through eraseEntry() instead of calling clear(), so that the count follows
    // and the other map's share of it remains.
    while (!mFileContacts.empty())
        eraseEntry(mFileContacts, mFileContacts.begin());
}

void AddFriendsFormImplAction::clearAddressBookContacts()
{
    QMutexLocker lock(&mMutex);
    while (!mAddressBookContacts.empty())
        eraseEntry(mAddressBookContacts, mAddressBookContacts.begin());
}

void AddFriendsFormImplAction::clearAll()
{
    QMutexLocker lock(&mMutex);
    mFileContacts.clear();
    mAddressBookContacts.clear();
    // With both maps emptied there is nothing left to count, so zeroing replaces the bookkeeping
    // of eraseEntry().
    mUnregisteredCount = 0;
}

void AddFriendsFormImplAction::setAllSelected(bool selected)
{
    QMutexLocker lock(&mMutex);
    for (ContactMap* map : {&mFileContacts, &mAddressBookContacts})
        for (auto& [address, entry] : *map)
            entry.selected = selected;
}

int AddFriendsFormImplAction::fileContactCount()
{
    QMutexLocker lock(&mMutex);
    return static_cast<int>(mFileContacts.size());
}

int AddFriendsFormImplAction::addressBookContactCount()
{
    QMutexLocker lock(&mMutex);
    return static_cast<int>(mAddressBookContacts.size());
}

int AddFriendsFormImplAction::unregisteredCount()
{
    QMutexLocker lock(&mMutex);
    return mUnregisteredCount;
}

// Returns a copy that workers can walk without the lock, address-book entries first. An address
// selected in both maps appears twice.
QStringList AddFriendsFormImplAction::selectedAddresses()
{
    QMutexLocker lock(&mMutex);
    QStringList out;
    for (const ContactMap* map : {&mAddressBookContacts, &mFileContacts})
        for (const auto& [address, entry] : *map)
            if (entry.selected)
                out.append(address);
    return out;
}

// The address-book entry is the one kept, because it can carry a display name while file entries
// are stored without one.
void AddFriendsFormImplAction::removeDuplicates()
{
    QMutexLocker lock(&mMutex);
    for (auto it = mFileContacts.begin(); it != mFileContacts.end();)
    {
        if (mAddressBookContacts.count(it->first))
        {
            // Erasing invalidates the iterator, so its successor is fetched beforehand.
            auto next = std::next(it);
            eraseEntry(mFileContacts, it);
            it = next;
        }
        else
            ++it;
    }
}

// ---- long operations ------------------------------------------------------------------------------------

void AddFriendsFormImplAction::startImport(int sources, const QString& vcardPath)
{
    clearAddressBookContacts();
    mImportThread.reset();
    // The sources are bit flags and may be combined. The SIP domain is read here once and handed
    // to the worker, which passes it on for every address it checks.
    mImportThread = std::make_unique<ImportAddressBookThread>(
        *this, mForm, (sources & SourceVCardFile) != 0, vcardPath, (sources & SourceDesktopContacts) != 0,
        mContactsFolder, mCore ? mCore->sipDomain() : std::string());
    mImportThread->start();
}

void AddFriendsFormImplAction::startAddContacts()
{
    if (!mCore)
        return;
    {
        QMutexLocker lock(&mMutex);
        // A new run starts from zero; addContacts() sets the real number only after a successful
        // search.
        mUnregisteredCount = 0;
    }
    mAddThread.reset();
    mAddThread = std::make_unique<AddBuddyListThread>(*this, mForm, mCore->sipDomain());
    mAddThread->start();
}

void AddFriendsFormImplAction::startSendingInvitations(const QString& locale, const QString& subject)
{
    if (!mCore)
        return;
    // Destroying an earlier pool waits for its threads, so this can block until their current
    // requests return.
    mInvitationPool.reset();
    mInvitationPool = std::make_unique<SendEmailInvitationsThread>(
        *this, mForm, locale, subject, mDisplayName + QStringLiteral(" (") + mAccountId + QStringLiteral(")"));
    // A pool without threads never sends its own completion, so the same kind of event is posted
    // here with empty lists. The idle pool object stays until the next start or the destructor.
    if (!mInvitationPool->start())
        // Nothing to mail: the wizard hears so at once.
        QCoreApplication::postEvent(mForm, new SendEmailInvitationsCompletedEvent(MailFailed, {}, {}));
}

// Only requests the stop. A caller that needs the workers to be finished can poll workersRunning()
// afterwards.
void AddFriendsFormImplAction::stopAll()
{
    if (mImportThread)
        mImportThread->stop();
    if (mAddThread)
        mAddThread->stop();
    if (mInvitationPool)
        mInvitationPool->stop();
}

bool AddFriendsFormImplAction::workersRunning() const
{
    // Asks whether the threads are running and not merely whether they exist, because a finished
    // thread's object remains until its end notice is handled.
    return (mImportThread && mImportThread->isRunning()) || (mAddThread && mAddThread->isRunning()) ||
           (mInvitationPool && mInvitationPool->anyRunning());
}

void AddFriendsFormImplAction::customEvent(QEvent* event)
{
    const int type = static_cast<int>(event->type());
    if (type != ThreadEndedType && type != ThreadPoolEndedType)
        return;
    // The cast is valid only after the type check above, since both accepted types are carried by
    // ThreadEndedEvent. A notice from a thread that is no longer held matches nothing below and is
    // ignored.
    const void* thread = static_cast<ThreadEndedEvent*>(event)->thread;
    if (type == ThreadEndedType)
    {
        if (mImportThread && mImportThread.get() == thread)
        {
            // The notice comes from within run(), so the thread is joined before its object is
            // deleted.
            mImportThread->wait();
            mImportThread.reset();
            // Done after the join, when the worker can no longer add address-book entries, so the
            // comparison with the file contacts is complete.
            removeDuplicates();
        }
        else if (mAddThread && mAddThread.get() == thread)
        {
            mAddThread->wait();
            mAddThread.reset();
        }
    }
    else if (type == ThreadPoolEndedType && mInvitationPool && mInvitationPool.get() == thread)
        mInvitationPool.reset();
}

// ---- files and languages ---------------------------------------------------------------------------------

namespace {

// The file names are appended to the result directly, so the folder has to end with a separator.
// Without an account folder the local application data folder is used.
QString failedListFolder()
{
    const QString folder = accountFolderName().isEmpty() ? localAppDataFolder() : imLogFolder();
    ensureDirectory(folder);
    return folder;
}

} // namespace

QString AddFriendsFormImplAction::addFailedListPath()
{
    return failedListFolder() + QStringLiteral("addBuddiesFailedList") + QStringLiteral(".txt");
}

QString AddFriendsFormImplAction::emailFailedListPath()
{
    return failedListFolder() + QStringLiteral("emailInvitationFailedList") + QStringLiteral(".txt");
}

void AddFriendsFormImplAction::writeAddressList(const QString& path, const QStringList& addresses, bool utf16)
{
    // An empty list writes nothing and leaves any existing file as it is.
    if (addresses.isEmpty())
        return;
    QByteArray bytes;
    if (utf16)
    {
        // The byte order mark lets a text editor recognise the file as UTF-16. In both encodings
        // each address ends with a line feed, the last one included.
        QStringEncoder encoder(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
        bytes = encoder.encode(addresses.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    }
    else
        bytes = (addresses.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
    // QSaveFile replaces the target only on commit(), so a failed write leaves the previous file
    // whole. The failure is logged and not returned to the caller.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        WarningLog(<< "Could not write " << path.toStdString());
}

void AddFriendsFormImplAction::openFailedList(const QString& path, QWidget* owner)
{
    shellOpenWith(path, {}, owner);
}

bool AddFriendsFormImplAction::loadInvitationTranslator(const QString& locale, QTranslator& translator) const
{
    // False tells the caller to keep the texts it already has, whether because the default
    // language was chosen or because no translation could be loaded.
    if (locale == QLatin1String(QLocaleUtil::kDefaultLocale) || !mLocale)
        return false;
    const QString file = mLocale->translationFileName(locale);
    return !file.isEmpty() && translator.load(file, mLocale->localeFolder());
}

QList<QPair<QString, QString>> AddFriendsFormImplAction::availableLanguages(const QLocaleUtil* locale, QString* current)
{
    QList<QPair<QString, QString>> out;
    QList<QLocale> locales = locale ? locale->availableLocales() : QList<QLocale>{};
    // The default language is added when the locale list lacks it, so the choice is never empty,
    // even without a locale object.
    if (std::none_of(locales.begin(), locales.end(),
                     [](const QLocale& l) { return l.name() == QLatin1String(QLocaleUtil::kDefaultLocale); }))
        locales.prepend(QLocale(QString::fromLatin1(QLocaleUtil::kDefaultLocale)));
    for (const QLocale& l : locales)
    {
        QString text = QLocale::languageToString(l.language());
        const QString country = QLocale::territoryToString(l.territory());
        if (!country.isEmpty())
            text += QStringLiteral(" (") + country + QLatin1Char(')');
        // Each pair holds the text to show and the locale code, for example "German (Germany)" and
        // "de_DE". The list is sorted by the text, so callers must take the code from the pair and
        // not from the order of the locales.
        out.append({text, l.name()});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (current)
        *current = locale ? locale->currentLocale() : QString::fromLatin1(QLocaleUtil::kDefaultLocale);
    return out;
}

void AddFriendsFormImplAction::buildInvitationMail(const QString& locale, const QString& senderName,
                                                   const QString& address, const QString& url,
                                                   const QString& brandName, const QString& homePage, QString& body,
                                                   QString& subject) const
{
    // The literals are also the lookup keys in the translation files, together with the context
    // name below. Changing even a space here makes the lookup miss and the fallback text appear.
    static const char* const kBody =
        "Dear %1,\n\n%2 is inviting you to use %4 together. You will be able to see, call, IM, and find each other "
        "online and offline. Click on the URL to accept the invitation:\n\n%3\n\nBesides excellent voice quality "
        "and free calls to each other's computers, %5 also provides highly competitive PC2Phone rates to countries "
        "around the world, starting at just 2 cents per minute. All you need is an email address, Internet "
        "connection, and a headset.\n\nTo learn more about %6's convenient services like %7 Call-Forwarding to "
        "phone numbers around the world, please visit %8.\n\nWe want you to have the most enjoyable voice "
        "experience ever. Have a great day.\n\n";
    static const char* const kClosing = "Yours Sincerely,\n\n%1 and the %2 Team\n\n";
    static const char* const kSubject = "is inviting you to join %1.";
    const char* context = "AddFriendsFormImplAction";
    // These come from the translators installed in the program and serve as fallback for the
    // invitation's own language.
    QString bodyText = QCoreApplication::translate(context, kBody);
    QString closing = QCoreApplication::translate(context, kClosing);
    QString subjectText = QCoreApplication::translate(context, kSubject);
    QTranslator translator;
    if (loadInvitationTranslator(locale, translator))
    {
        // Falls back for each text separately, so a translation file that lacks one of them still
        // supplies the others.
        const auto tr = [&](const char* text, const QString& fallback) {
            const QString t = translator.translate(context, text);
            return t.isEmpty() ? fallback : t;
        };
        bodyText = tr(kBody, bodyText);
        closing = tr(kClosing, closing);
        subjectText = tr(kSubject, subjectText);
    }
    // All values go into a single arg() call, which replaces the markers in one pass; with chained
    // calls, a "%2" inside a name or link would be taken for a marker. %1 is the address, %2 the
    // sender, %3 the link, %4 to %7 the brand and %8 the home page.
    body = bodyText.arg(address, senderName, url, brandName, brandName, brandName, brandName, homePage) +
           closing.arg(senderName, brandName);
    // The sender's name stands outside the translated text, giving for example "Ann is inviting
    // you to join Foo.", so translations must read on from a leading name.
    subject = senderName + QLatin1Char(' ') + subjectText.arg(brandName);
}
