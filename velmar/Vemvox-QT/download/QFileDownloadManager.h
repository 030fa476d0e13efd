#pragma once

#include "velmar/Vemvox-QT/shell/QThreadEx.h"

#include <QEvent>
#include <QFile>
#include <QMap>
#include <QMutex>
#include <QNetworkProxy>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <memory>

// Events a request posts to its manager. The numbers are the manager's own set.
class QDownloadStartEvent : public QEvent
{
public:
    static constexpr int kType = 1001;
    explicit QDownloadStartEvent(int id) : QEvent(static_cast<Type>(kType)), mId(id) {}
    int id() const { return mId; }

private:
    int mId;
};

class QDownloadProgressEvent : public QEvent
{
public:
    static constexpr int kType = 1002;
    QDownloadProgressEvent(int id, qint64 done, qint64 total)
        : QEvent(static_cast<Type>(kType)), mId(id), mDone(done), mTotal(total) {}
    int id() const { return mId; }
    qint64 done() const { return mDone; }
    qint64 total() const { return mTotal; }

private:
    int mId;
    qint64 mDone;
    qint64 mTotal;
};

class QDownloadEndEvent : public QEvent
{
public:
    static constexpr int kType = 1003;
    QDownloadEndEvent(int id, bool failed) : QEvent(static_cast<Type>(kType)), mId(id), mFailed(failed) {}
    int id() const { return mId; }
    bool failed() const { return mFailed; }

private:
    int mId;
    bool mFailed;
};

// The finished temporary file ("<target>.tmp") is ready to take the target's place.
class QFileRenameEvent : public QEvent
{
public:
    static constexpr int kType = 1004;
    QFileRenameEvent(int id, const QString& path) : QEvent(static_cast<Type>(kType)), mId(id), mPath(path) {}
    int id() const { return mId; }
    const QString& path() const { return mPath; }

private:
    int mId;
    QString mPath;
};

class QFileDownloadManager;

// How one request reaches its server: the proxy (NoProxy for none), extra CA
// certificates on top of the system's, and how long the transfer may stall.
struct DownloadRoute
{
    QNetworkProxy proxy{QNetworkProxy::NoProxy};
    QList<QSslCertificate> caCertificates;
    int stallTimeoutMs = 60000;
};

// One download on a thread of its own. It talks to its manager only by posted
// events; the manager owns the object and deletes it once its end has arrived.
class QRequestThread : public QThreadEx
{
    Q_OBJECT
public:
    enum Method
    {
        Get = 0,
        Post = 1
    };

    // Writes into "<path>.tmp", which the manager moves to `path` on success.
    QRequestThread(QFileDownloadManager* receiver, int method, const QUrl& url, const QString& path,
                   const QString& expectedMd5, const DownloadRoute& route);
    // Writes into the caller's file (not owned; nothing is moved or removed).
    QRequestThread(QFileDownloadManager* receiver, int method, const QUrl& url, QFile* file,
                   const QString& expectedMd5, const DownloadRoute& route);
    ~QRequestThread() override;

    // Whether the URL can be requested (http or https with a host).
    bool isValid() const { return mValid; }
    int id() const { return mId; }
    void setId(int id) { mId = id; }
    // What was asked of the server (method, object with query, body): for logs and tests.
    QByteArray verb() const { return mMethod == Post ? "POST" : "GET"; }
    QUrl requestUrl() const { return mRequestUrl; }
    QByteArray body() const { return mBody; }

protected:
    void run() override;

private:
    void prepare(const QUrl& url);
    bool transfer();
    void post(QEvent* event);

    QFileDownloadManager* mReceiver;
    int mMethod;
    QUrl mRequestUrl;
    QByteArray mBody;
    std::unique_ptr<QFile> mOwnedFile;
    QFile* mFile;
    QString mExpectedMd5;
    DownloadRoute mRoute;
    int mId = -1;
    bool mValid = false;
};

// Fetches files over HTTP and HTTPS without blocking the user interface: each
// request runs on its own thread and reports start, progress and end as
// signals on the GUI thread. A finished file is checked (length, status 200,
// optional MD5) before it replaces the target, so a target is never left
// half-written.
class QFileDownloadManager : public QObject
{
    Q_OBJECT
public:
    static constexpr const char* kUserAgent = "Mozilla 4.0 (compatible; MSIE 6.0; Vemvox 1.0)";

    explicit QFileDownloadManager(QObject* parent = nullptr, const QString& name = QString());
    // Stops every request and waits for them; no signal follows.
    ~QFileDownloadManager() override;

    // The user's proxy for later requests: used when host, port and type are
    // all set (type 0 means none of the user's). Without one, the
    // environment's proxy settings apply (http_proxy, https_proxy, all_proxy
    // and no_proxy), except for this machine's own addresses, which are always
    // reached directly. Each request keeps the proxy it started with.
    void setProxy(const QString& host, int port, int type, const QString& user, const QString& password);
    // Certificates trusted on top of the system's (a private service CA).
    void setCaCertificates(const QList<QSslCertificate>& certificates);
    // How long a transfer may go without data before it fails.
    void setStallTimeout(int ms);

    // Downloads into "<path>.tmp" and moves it to `path` when everything checks
    // out. Returns the request id (> 0), or -1 when the request cannot be made.
    int downloadFile(const QUrl& url, const QString& path, int method = QRequestThread::Get,
                     const QString& expectedMd5 = QString());
    // Downloads into the caller's file, which must stay untouched until the end.
    int downloadInto(const QUrl& url, QFile* file, int method = QRequestThread::Get,
                     const QString& expectedMd5 = QString());
    // Asks the request to stop; it ends as failed shortly after (its end is still
    // signalled). Unknown ids are ignored.
    void cancel(int id);

    int activeCount() const;

signals:
    void downloadStarted(int outId);
    void downloadProgress(int outId, qint64 done, qint64 total);
    void fileDownloaded(int outId, bool failed);

protected:
    void customEvent(QEvent* event) override;

private:
    friend class QRequestThread;
    int registerRequest(QRequestThread* request);
    DownloadRoute route() const;
    // Posts to the manager unless it is going away. Any thread.
    void postFromRequest(QEvent* event);

    mutable QMutex mMutex;
    QMap<int, QRequestThread*> mRequests;
    QMap<int, bool> mRenameFailed;
    int mNextId = 1;
    bool mClosing = false;
    DownloadRoute mRoute;
};
