#include "velmar/Vemvox-QT/download/QFileDownloadManager.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/shell/SystemUtils.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrlQuery>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// How often a running transfer looks at its stop flag.
constexpr int kStopPollMs = 50;

bool isHttpUrl(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

} // namespace

// ---------------------------------------------------------------------------
// QRequestThread

QRequestThread::QRequestThread(QFileDownloadManager* receiver, int method, const QUrl& url, const QString& path,
                               const QString& expectedMd5, const DownloadRoute& route)
    : mReceiver(receiver), mMethod(method == Post ? Post : Get), mFile(nullptr), mExpectedMd5(expectedMd5),
      mRoute(route)
{
    prepare(url);
    if (path.isEmpty())
        mValid = false;
    mOwnedFile = std::make_unique<QFile>(path + QStringLiteral(".tmp"));
    mFile = mOwnedFile.get();
}

QRequestThread::QRequestThread(QFileDownloadManager* receiver, int method, const QUrl& url, QFile* file,
                               const QString& expectedMd5, const DownloadRoute& route)
    : mReceiver(receiver), mMethod(method == Post ? Post : Get), mFile(file), mExpectedMd5(expectedMd5),
      mRoute(route)
{
    prepare(url);
    if (!file)
        mValid = false;
}

QRequestThread::~QRequestThread()
{
    stopAndWait();
}

void QRequestThread::prepare(const QUrl& url)
{
    mValid = isHttpUrl(url);
    mRequestUrl = url;
    // A GET carries its query in the object name; a POST sends it as a form body.
    if (mMethod == Post && url.hasQuery())
    {
        mBody = url.query(QUrl::FullyEncoded).toUtf8();
        mRequestUrl.setQuery(QString());
    }
    if (mRequestUrl.path().isEmpty())
        mRequestUrl.setPath(QStringLiteral("/"));
}

void QRequestThread::post(QEvent* event)
{
    if (mReceiver)
        mReceiver->postFromRequest(event);
    else
        delete event;
}

void QRequestThread::run()
{
    post(new QDownloadStartEvent(mId));
    bool failed = !transfer();
    if (mOwnedFile)
    {
        if (failed)
            QFile::remove(mOwnedFile->fileName());
        else
            post(new QFileRenameEvent(mId, QFileInfo(mOwnedFile->fileName()).absoluteFilePath()));
    }
    post(new QDownloadEndEvent(mId, failed));
}

// The whole exchange on this thread's own network manager, so that each request
// keeps its own proxy. True when the file holds exactly the body of a 200 answer.
bool QRequestThread::transfer()
{
    if (shouldStop())
        return false;

    QNetworkAccessManager network;
    network.setProxy(mRoute.proxy);

    QNetworkRequest request(mRequestUrl);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArray(QFileDownloadManager::kUserAgent));
    request.setRawHeader("Accept", "text/*, */*");
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setTransferTimeout(mRoute.stallTimeoutMs);
    if (!mRoute.caCertificates.isEmpty())
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(mRoute.caCertificates);
        request.setSslConfiguration(tls);
    }

    QNetworkReply* reply = nullptr;
    if (mMethod == Post)
    {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-www-form-urlencoded"));
        reply = network.post(request, mBody);
    }
    else
    {
        reply = network.get(request);
    }

    bool failed = false;
    bool stopped = false;
    bool opened = false;
    qint64 length = -1;
    qint64 written = 0;

    auto openOutput = [&]() {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != 200)
        {
            DebugLog(<< "download of " << mRequestUrl.toDisplayString().toStdString() << ": status " << status);
            return false;
        }
        if (!mFile->open(QIODevice::WriteOnly | QIODevice::Truncate))
        {
            WarningLog(<< "download: cannot write " << mFile->fileName().toStdString());
            return false;
        }
        opened = true;
        const QVariant header = reply->header(QNetworkRequest::ContentLengthHeader);
        length = header.isValid() ? header.toLongLong() : -1;
        return true;
    };

    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&]() {
        if (failed || stopped)
            return;
        if (!opened && !openOutput())
        {
            failed = true;
            reply->abort();
            return;
        }
        const QByteArray data = reply->readAll();
        if (data.isEmpty())
            return;
        if (mFile->write(data) != data.size())
        {
            failed = true;
            reply->abort();
            return;
        }
        written += data.size();
        if (length > 0)
            post(new QDownloadProgressEvent(mId, written, length));
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer stopPoll;
    QObject::connect(&stopPoll, &QTimer::timeout, &loop, [&]() {
        if (shouldStop() && !reply->isFinished())
        {
            stopped = true;
            reply->abort();
        }
    });
    stopPoll.start(kStopPollMs);
    if (!reply->isFinished())
        loop.exec();
    stopPoll.stop();

    if (!failed && !stopped)
    {
        if (reply->error() != QNetworkReply::NoError)
        {
            // A body cut short (connection closed, chunked body without its end)
            // is an error here, never a complete file.
            DebugLog(<< "download of " << mRequestUrl.toDisplayString().toStdString() << " failed: "
                     << reply->errorString().toStdString());
            failed = true;
        }
        else
        {
            const QByteArray rest = reply->readAll();
            if (!opened && !openOutput())
                failed = true;
            else if (!rest.isEmpty() && mFile->write(rest) != rest.size())
                failed = true;
            else
                written += rest.size();
            if (!failed && length >= 0 && written != length)
                failed = true;
        }
    }
    if (opened)
    {
        if (!mFile->flush())
            failed = true;
        mFile->close();
        if (mFile->error() != QFileDevice::NoError)
            failed = true;
    }
    delete reply;

    if (stopped || shouldStop())
        return false;
    if (!failed && !mExpectedMd5.isEmpty() && !fileMatchesMd5(mFile->fileName(), mExpectedMd5))
    {
        WarningLog(<< "download of " << mRequestUrl.toDisplayString().toStdString() << ": MD5 does not match");
        failed = true;
    }
    return !failed;
}

// ---------------------------------------------------------------------------
// QFileDownloadManager

QFileDownloadManager::QFileDownloadManager(QObject* parent, const QString& name) : QObject(parent)
{
    setObjectName(name);
}

QFileDownloadManager::~QFileDownloadManager()
{
    QList<QRequestThread*> requests;
    {
        QMutexLocker lock(&mMutex);
        mClosing = true;
        requests = mRequests.values();
        mRequests.clear();
    }
    for (QRequestThread* request : requests)
        request->stop();
    // Each waits for its thread (QThreadEx), so nothing runs after this.
    qDeleteAll(requests);
}

void QFileDownloadManager::setProxy(const QString& host, int port, int type, const QString& user,
                                    const QString& password)
{
    QMutexLocker lock(&mMutex);
    if (host.isEmpty() || port <= 0 || port > 65535 || type == 0)
    {
        mRoute.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        return;
    }
    mRoute.proxy = QNetworkProxy(QNetworkProxy::HttpProxy, host, static_cast<quint16>(port), user, password);
}

void QFileDownloadManager::setCaCertificates(const QList<QSslCertificate>& certificates)
{
    QMutexLocker lock(&mMutex);
    mRoute.caCertificates = certificates;
}

void QFileDownloadManager::setStallTimeout(int ms)
{
    QMutexLocker lock(&mMutex);
    mRoute.stallTimeoutMs = ms;
}

DownloadRoute QFileDownloadManager::route() const
{
    QMutexLocker lock(&mMutex);
    return mRoute;
}

int QFileDownloadManager::downloadFile(const QUrl& url, const QString& path, int method, const QString& expectedMd5)
{
    return registerRequest(new QRequestThread(this, method, url, path, expectedMd5, route()));
}

int QFileDownloadManager::downloadInto(const QUrl& url, QFile* file, int method, const QString& expectedMd5)
{
    return registerRequest(new QRequestThread(this, method, url, file, expectedMd5, route()));
}

int QFileDownloadManager::registerRequest(QRequestThread* request)
{
    if (!request->isValid())
    {
        delete request;
        return -1;
    }
    QMutexLocker lock(&mMutex);
    int id = mNextId;
    while (mRequests.contains(id))
        id = id == INT_MAX ? 1 : id + 1;
    mNextId = id == INT_MAX ? 1 : id + 1;
    request->setId(id);
    mRequests.insert(id, request);
    request->start();
    return id;
}

void QFileDownloadManager::cancel(int id)
{
    QMutexLocker lock(&mMutex);
    if (QRequestThread* request = mRequests.value(id))
        request->stop();
}

int QFileDownloadManager::activeCount() const
{
    QMutexLocker lock(&mMutex);
    return static_cast<int>(mRequests.size());
}

void QFileDownloadManager::postFromRequest(QEvent* event)
{
    QMutexLocker lock(&mMutex);
    if (mClosing)
        delete event;
    else
        QCoreApplication::postEvent(this, event);
}

void QFileDownloadManager::customEvent(QEvent* event)
{
    switch (static_cast<int>(event->type()))
    {
    case QDownloadStartEvent::kType:
        emit downloadStarted(static_cast<QDownloadStartEvent*>(event)->id());
        break;
    case QDownloadProgressEvent::kType:
    {
        auto* e = static_cast<QDownloadProgressEvent*>(event);
        emit downloadProgress(e->id(), e->done(), e->total());
        break;
    }
    case QFileRenameEvent::kType:
    {
        auto* e = static_cast<QFileRenameEvent*>(event);
        const QString temporary = e->path();
        const QString target = temporary.chopped(4);
        replaceFile(target, temporary, true);
        // The rename can fail (a folder in the way, a read-only folder): then the
        // download failed, and its temporary file goes.
        if (QFileInfo::exists(temporary) || !QFileInfo::exists(target))
        {
            WarningLog(<< "download: cannot move the file into place at " << target.toStdString());
            QFile::remove(temporary);
            mRenameFailed.insert(e->id(), true);
        }
        break;
    }
    case QDownloadEndEvent::kType:
    {
        auto* e = static_cast<QDownloadEndEvent*>(event);
        const bool failed = e->failed() || mRenameFailed.take(e->id());
        QRequestThread* request = nullptr;
        {
            QMutexLocker lock(&mMutex);
            request = mRequests.take(e->id());
        }
        // The end is the thread's last event: the wait is short. The request is
        // gone before anyone hears of its end, so a slot may delete the manager.
        delete request;
        emit fileDownloaded(e->id(), failed);
        break;
    }
    default:
        QObject::customEvent(event);
    }
}
