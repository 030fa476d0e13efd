#include "velmar/Vemvox-QT/download/QFileDownloadManager.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/shell/SystemUtils.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QMutexLocker>
#include <QSslConfiguration>

#include "platform/curl/CurlLibrary.h"

#include <climits>
#include <csignal>
#include <functional>
#include <mutex>

#include <pthread.h>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {


bool isLoopback(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}


// How often a running transfer looks at its stop flag and its stall clock.
constexpr int kStopPollMs = 50;
// Redirects followed before the download fails.
constexpr long kMaxRedirects = 20;

bool isHttpUrl(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

// What the transfer callbacks share with the request thread (all on that thread).
struct BodySink
{
    const vx::platform::CurlLibrary* lib = nullptr;
    CURL* curl = nullptr;
    QFile* file = nullptr;
    std::function<void(qint64, qint64)> progress;
    bool opened = false;
    long refusedStatus = 0; // an answer other than 200 that came with a body
    bool writeFailed = false;
    qint64 length = -1;
    qint64 written = 0;
    QElapsedTimer clock;
    qint64 lastActivityMs = 0;

    void touch() { lastActivityMs = clock.elapsed(); }

    long status() const
    {
        long code = 0;
        lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    // The output is opened (and truncated) only for a 200, so that a caller's
    // file is left alone by an error page.
    bool open()
    {
        const long code = status();
        if (code != 200)
        {
            refusedStatus = code;
            return false;
        }
        if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate))
        {
            WarningLog(<< "download: cannot write " << file->fileName().toStdString());
            writeFailed = true;
            return false;
        }
        opened = true;
        curl_off_t announced = -1;
        if (lib->easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0)
            length = announced;
        return true;
    }
};

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<BodySink*>(user);
    const size_t bytes = size * count;
    sink->touch();
    if (!sink->opened && !sink->open())
        return CURL_WRITEFUNC_ERROR;
    if (sink->file->write(data, static_cast<qint64>(bytes)) != static_cast<qint64>(bytes))
    {
        sink->writeFailed = true;
        return CURL_WRITEFUNC_ERROR;
    }
    sink->written += static_cast<qint64>(bytes);
    if (sink->length > 0 && bytes > 0)
        sink->progress(sink->written, sink->length);
    return bytes;
}

size_t onHeader(char*, size_t size, size_t count, void* user)
{
    static_cast<BodySink*>(user)->touch();
    return size * count;
}

// The system's trusted certificates and the extra ones, as one PEM text: a CA
// blob given to the transfer replaces the default bundle.
QByteArray trustedPem(const QList<QSslCertificate>& extra)
{
    QByteArray pem;
    for (const QSslCertificate& certificate : QSslConfiguration::systemCaCertificates())
        pem += certificate.toPem();
    for (const QSslCertificate& certificate : extra)
        pem += certificate.toPem();
    return pem;
}

struct CurlSlist
{
    explicit CurlSlist(const vx::platform::CurlLibrary& library) : lib(library) {}
    const vx::platform::CurlLibrary& lib;
    curl_slist* list = nullptr;
    ~CurlSlist() { lib.slist_free_all(list); }
    void add(const char* line) { list = lib.slist_append(list, line); }
};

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
    // The transfer runs with NOSIGNAL, so libcurl leaves SIGPIPE alone: a TLS
    // write to a server that has gone must end as an error of this download.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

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

// The whole exchange on this thread, over libcurl, which reports a body cut
// short (a connection closed before the announced length or before the last
// chunk) as an error. True when the file holds exactly the body of a 200 answer.
bool QRequestThread::transfer()
{
    if (shouldStop())
        return false;

    // Held for the whole exchange: every libcurl object below is freed first.
    const vx::platform::CurlHold hold;
    if (!hold)
    {
        WarningLog(<< "download: no transfer library");
        return false;
    }
    const vx::platform::CurlLibrary& lib = *hold;
    CURL* curl = lib.easy_init();
    CURLM* multi = curl ? lib.multi_init() : nullptr;
    if (!multi)
    {
        WarningLog(<< "download: cannot set up a transfer");
        if (curl)
            lib.easy_cleanup(curl);
        return false;
    }

    BodySink sink;
    sink.lib = &lib;
    sink.curl = curl;
    sink.file = mFile;
    sink.progress = [this](qint64 done, qint64 total) { post(new QDownloadProgressEvent(mId, done, total)); };

    const QByteArray url = mRequestUrl.toEncoded();
    const QByteArray display = mRequestUrl.toDisplayString().toUtf8();
    const bool secure = mRequestUrl.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    char error[CURL_ERROR_SIZE] = {};
    CurlSlist headers(lib);
    headers.add("Accept: text/*, */*");
    headers.add("Expect:");

    bool setupFailed = false;
    auto set = [&](CURLoption option, auto value) {
        if (lib.easy_setopt(curl, option, value) != CURLE_OK)
            setupFailed = true;
    };
    set(CURLOPT_URL, url.constData());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects never lead from https to plain http.
    set(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error);
    set(CURLOPT_USERAGENT, QFileDownloadManager::kUserAgent);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_WRITEFUNCTION, onBody);
    set(CURLOPT_WRITEDATA, &sink);
    set(CURLOPT_HEADERFUNCTION, onHeader);
    set(CURLOPT_HEADERDATA, &sink);
    if (mMethod == Post)
    {
        headers.add("Content-Type: application/x-www-form-urlencoded");
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(mBody.size()));
        set(CURLOPT_COPYPOSTFIELDS, mBody.constData());
    }
    else
    {
        set(CURLOPT_HTTPGET, 1L);
    }
    set(CURLOPT_HTTPHEADER, headers.list);

    const QByteArray proxyUser = mRoute.proxy.user().toUtf8();
    const QByteArray proxyPassword = mRoute.proxy.password().toUtf8();
    QByteArray proxyHost = mRoute.proxy.hostName().toUtf8();
    if (mRoute.proxy.type() == QNetworkProxy::HttpProxy && !proxyHost.isEmpty())
    {
        if (proxyHost.contains(':') && !proxyHost.startsWith('['))
            proxyHost = '[' + proxyHost + ']';
        set(CURLOPT_PROXY, proxyHost.constData());
        set(CURLOPT_PROXYPORT, static_cast<long>(mRoute.proxy.port()));
        set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        if (!proxyUser.isEmpty())
        {
            set(CURLOPT_PROXYUSERNAME, proxyUser.constData());
            set(CURLOPT_PROXYPASSWORD, proxyPassword.constData());
            set(CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
        }
    }
    else if (isLoopback(mRequestUrl.host()))
    {
        // A proxy of the environment cannot reach this machine's own servers.
        set(CURLOPT_PROXY, "");
    }
    // Otherwise the environment's proxy applies as every program here sees it
    // (http_proxy, https_proxy, all_proxy, with no_proxy's exceptions).

    QByteArray caPem;
    if (!mRoute.caCertificates.isEmpty())
    {
        caPem = trustedPem(mRoute.caCertificates);
        curl_blob blob{caPem.data(), static_cast<size_t>(caPem.size()), CURL_BLOB_NOCOPY};
        set(CURLOPT_CAINFO_BLOB, &blob);
    }

    bool failed = setupFailed;
    bool stopped = false;
    bool stalled = false;
    CURLcode result = CURLE_OK;
    if (setupFailed)
        WarningLog(<< "download of " << display.constData() << ": the transfer cannot be set up");
    else if (lib.multi_add_handle(multi, curl) != CURLM_OK)
        failed = true;
    else
    {
        // The stall clock runs from here, not from the set-up: that reads
        // every authority of the system, which on a busy machine took longer
        // than a short stall limit before a byte was asked for.
        sink.clock.start();
        // The multi interface lets the thread wake often enough to honour a
        // cancel and to time a stall in milliseconds.
        bool done = false;
        while (!done)
        {
            int running = 0;
            if (lib.multi_perform(multi, &running) != CURLM_OK)
            {
                failed = true;
                break;
            }
            int queued = 0;
            while (CURLMsg* message = lib.multi_info_read(multi, &queued))
            {
                if (message->msg == CURLMSG_DONE)
                {
                    result = message->data.result;
                    done = true;
                }
            }
            if (done)
                break;
            if (running == 0)
            {
                failed = true;
                break;
            }
            if (shouldStop())
            {
                stopped = true;
                break;
            }
            if (mRoute.stallTimeoutMs > 0 && sink.clock.elapsed() - sink.lastActivityMs > mRoute.stallTimeoutMs)
            {
                stalled = true;
                break;
            }
            lib.multi_poll(multi, nullptr, 0, kStopPollMs, nullptr);
        }
        lib.multi_remove_handle(multi, curl);
    }

    if (!failed && !stopped)
    {
        if (stalled)
        {
            DebugLog(<< "download of " << display.constData() << ": no data for " << mRoute.stallTimeoutMs << " ms");
            failed = true;
        }
        else if (sink.refusedStatus != 0)
        {
            DebugLog(<< "download of " << display.constData() << ": status " << sink.refusedStatus);
            failed = true;
        }
        else if (sink.writeFailed)
        {
            failed = true;
        }
        else if (result != CURLE_OK)
        {
            DebugLog(<< "download of " << display.constData() << " failed: "
                     << (error[0] ? error : lib.easy_strerror(result)));
            failed = true;
        }
        else if (!sink.opened && !sink.open())
        {
            // An empty 200 answer still makes an (empty) file.
            if (sink.refusedStatus != 0)
                DebugLog(<< "download of " << display.constData() << ": status " << sink.refusedStatus);
            failed = true;
        }
        else if (sink.length >= 0 && sink.written != sink.length)
        {
            failed = true;
        }
    }
    lib.multi_cleanup(multi);
    lib.easy_cleanup(curl);

    if (sink.opened)
    {
        if (!mFile->flush())
            failed = true;
        mFile->close();
        if (mFile->error() != QFileDevice::NoError)
            failed = true;
    }

    if (stopped || shouldStop())
        return false;
    if (!failed && !mExpectedMd5.isEmpty() && !fileMatchesMd5(mFile->fileName(), mExpectedMd5))
    {
        WarningLog(<< "download of " << display.constData() << ": MD5 does not match");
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
