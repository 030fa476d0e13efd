/*
 * Runs one balance query at a time and keeps its last answer for the accessors. startDownload
 * creates a temporary file, has the download manager fill it and notes the request id. The
 * manager's fileDownloaded signal leads to onFileDownloaded, which drops the file after a failure
 * or hands it to parse after a success. parse fills mInfo and sets mReplyKind just before it emits
 * a signal, and creditInfo and purchaseInfo answer only while mReplyKind matches their kind.
 */
#include "velmar/Vemvox-QT/services/QAccountBalanceGetter.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/download/QFileDownloadManager.h"
#include "velmar/Vemvox-QT/services/RetryBackoff.h"
#include "velmar/Vemvox-QT/services/ServiceHosts.h"
#include "velmar/Vemvox-QT/shell/TextUtils.h"

#include <QDomDocument>
#include <QDomElement>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// Larger replies are not read.
constexpr qint64 kMaxReplySize = 64 * 1024;

} // namespace

QAccountBalanceGetter::QAccountBalanceGetter(QFileDownloadManager* downloads, const QString& accountId,
                                             const QString& password, const QString& serviceUrl,
                                             const QStringList& allowedHosts, bool startNow, QObject* parent,
                                             const char* name)
    : QObject(parent), mDownloads(downloads), mRetry(new RetryBackoff([this] { startDownload(); }, this))
{
    if (name)
        setObjectName(QString::fromLatin1(name));
    // Up to four retries follow one another, after 1, 2, 4 and 8 minutes, so the 30-minute limit
    // is not reached with these values.
    mRetry->setPolicy(60 * 1000, 30 * 60 * 1000, 4);
    // The download manager sends a POST's query as its body, never in the address.
    mRequest = QUrl(serviceUrl);
    mRequest.setQuery(QString::fromLatin1(requestBody(accountId, password)), QUrl::StrictMode);
    // The address is judged once, here; startDownload afterwards looks only at the flag.
    mAllowed = ServiceHosts::isAllowedUrl(QUrl(serviceUrl), allowedHosts);
    if (!mAllowed)
        WarningLog(<< "Balance service " << QUrl(serviceUrl).toString(QUrl::RemoveQuery).toStdString()
                   << " refused: not an https address of an allowed host");
    if (mDownloads)
        connect(mDownloads, &QFileDownloadManager::fileDownloaded, this, &QAccountBalanceGetter::onFileDownloaded);
    if (startNow)
        startDownload();
}

QAccountBalanceGetter::~QAccountBalanceGetter()
{
    // The QPointer is null when the manager was destroyed first; then there is nothing left to
    // cancel.
    if (mDownloads)
    {
        disconnect(mDownloads, &QFileDownloadManager::fileDownloaded, this, &QAccountBalanceGetter::onFileDownloaded);
        // The cancel comes while mReply still exists: members are destroyed after this body, and
        // the download writes into that file.
        if (mRequestId >= 0)
            mDownloads->cancel(mRequestId);
    }
}

QByteArray QAccountBalanceGetter::requestBody(const QString& accountId, const QString& password)
{
    // Both values are encoded so that a "&" or "=" inside a password cannot be read as a field
    // separator.
    return "account=" + urlEncode(accountId.toUtf8()) + "&passwd=" + urlEncode(password.toUtf8()) + "&version=2.0";
}

void QAccountBalanceGetter::setRetryPolicy(int firstDelayMs, int maxDelayMs, int maxRetries)
{
    mRetry->setPolicy(firstDelayMs, maxDelayMs, maxRetries);
}

int QAccountBalanceGetter::startDownload()
{
    // A second call joins the running request. Going on would replace mReply and delete the file
    // that request is writing.
    if (mRequestId >= 0)
        return mRequestId;
    if (!mAllowed || !mDownloads)
        return -1;
    // From here until a usable reply is parsed, creditInfo and purchaseInfo return false, although
    // mInfo still holds the earlier answer.
    mReplyKind = NoReply;
    mReply = std::make_unique<QTemporaryFile>();
    if (!mReply->open())
        return -1;
    // Opening gave the file its unique name. Closing leaves it on disk, because a QTemporaryFile
    // is removed when the object is destroyed.
    mReply->close();
    mRequestId = mDownloads->downloadInto(mRequest, mReply.get(), QRequestThread::Post);
    return mRequestId;
}

void QAccountBalanceGetter::onFileDownloaded(int requestID, bool failed)
{
    // The signal also reports requests other than this one, so the id decides.
    if (mRequestId < 0 || requestID != mRequestId)
        return;
    // Cleared before the result is handled, so that a retry or a slot of the signals emitted below
    // can start a new request.
    mRequestId = -1;
    if (failed)
    {
        mReply.reset();
        WarningLog(<< "Balance query failed" << (mRetry->failed() ? "; tried again later" : ""));
        return;
    }
    // A finished transfer ends the row of failures even when parse then rejects the content; an
    // unusable reply is not retried.
    mRetry->reset();
    parse();
}

void QAccountBalanceGetter::parse()
{
    if (!mReply)
        return;
    // The local owner deletes the file on every return below and leaves mReply free for a new
    // request started from a connected slot.
    std::unique_ptr<QTemporaryFile> reply = std::move(mReply);
    // The size is tested before readAll, so an oversized reply is never loaded into memory.
    if (!reply->open() || reply->size() > kMaxReplySize)
        return;
    const QByteArray data = reply->readAll();
    if (data.isEmpty())
        return;
    QDomDocument document;
    if (!document.setContent(data))
    {
        WarningLog(<< "Balance reply is not XML");
        return;
    }
    const QDomElement root = document.documentElement();
    if (root.isNull() || root.tagName() != QLatin1String("balance"))
        return;
    const QString value = root.attribute(QStringLiteral("value"));
    // Adds to mInfo, which both callers empty first. Captions lacking a language or text are
    // skipped, the last one wins for a repeated language, and the result is false when none was
    // usable.
    auto readCaptions = [&] {
        for (QDomElement c = root.firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
        {
            if (c.tagName() != QLatin1String("caption"))
                continue;
            const QString language = c.attribute(QStringLiteral("language"));
            const QString text = c.attribute(QStringLiteral("text"));
            if (!language.isEmpty() && !text.isEmpty())
                mInfo.captions.insert(language.toLower(), text);
        }
        return !mInfo.captions.isEmpty();
    };
    if (value == QLatin1String("BalanceNumber"))
    {
        mInfo = AccountBalacneInfo();
        mInfo.currency = root.attribute(QStringLiteral("currency"));
        mInfo.link = root.attribute(QStringLiteral("link"));
        mInfo.number = root.attribute(QStringLiteral("number"));
        // An incomplete answer emits nothing and leaves mReplyKind at NoReply, so the partly
        // filled mInfo is not given out by creditInfo.
        if (mInfo.currency.isEmpty() || mInfo.link.isEmpty() || mInfo.number.isEmpty())
            return;
        if (readCaptions())
        {
            // Set before the signal, so that a slot can call creditInfo at once.
            mReplyKind = CreditBalance;
            emit creditInfoRetrieved(mInfo);
        }
    }
    else if (value == QLatin1String("PurchaseCredit"))
    {
        mInfo = AccountBalacneInfo();
        mInfo.link = root.attribute(QStringLiteral("link"));
        if (mInfo.link.isEmpty())
            return;
        if (readCaptions())
        {
            mReplyKind = PurchaseOffer;
            emit purchaseInfoRetrieved(mInfo);
        }
    }
    else
        InfoLog(<< "Balance service answered " << value.left(40).toStdString());
}

QString QAccountBalanceGetter::caption(const QString& language) const
{
    // "DE" is looked up as "de", then "neutral" is tried, and with neither present the text is
    // empty.
    auto it = mInfo.captions.find(language.toLower());
    if (it == mInfo.captions.end())
        it = mInfo.captions.find(QStringLiteral("neutral"));
    return it == mInfo.captions.end() ? QString() : it.value();
}

bool QAccountBalanceGetter::creditInfo(const QString& language, QString& captionText, QString& currency,
                                       QString& number, QString& link) const
{
    // With the wrong kind the output parameters stay untouched; with a missing caption they are
    // filled although the result is false.
    if (mReplyKind != CreditBalance)
        return false;
    number = mInfo.number;
    currency = mInfo.currency;
    link = mInfo.link;
    captionText = caption(language);
    return !captionText.isEmpty();
}

bool QAccountBalanceGetter::purchaseInfo(const QString& language, QString& captionText, QString& link) const
{
    if (mReplyKind != PurchaseOffer)
        return false;
    link = mInfo.link;
    captionText = caption(language);
    return !captionText.isEmpty();
}
