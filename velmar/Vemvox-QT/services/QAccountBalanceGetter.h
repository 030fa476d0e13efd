#pragma once

#include <QTemporaryFile>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

#include "velmar/Vemvox-QT/download/QFileDownloadManager.h"
class RetryBackoff;

// One answer of the balance service: the page to open, the amount and its
// currency (credit balance only) and the caption to show, by lower-case language.
struct AccountBalacneInfo
{
    QString link;
    QString currency;
    QString number;
    QMap<QString, QString> captions;
};

// Asks the maker's balance service for the signed-in account's credit (or an
// offer to buy some), parses the XML reply and announces it with one of two
// signals. The account and password travel only in the form-encoded POST
// body, and only over HTTPS to an allowed host (setting "BalanceHosts"); any
// other address is refused. A failed request is tried again a few times with
// growing pauses. GUI thread only; the request runs in the download manager.
class QAccountBalanceGetter : public QObject
{
    Q_OBJECT
public:
    enum ReplyKind
    {
        NoReply = 0,
        PurchaseOffer = 1,
        CreditBalance = 2
    };

    QAccountBalanceGetter(QFileDownloadManager* downloads, const QString& accountId, const QString& password,
                          const QString& serviceUrl, const QStringList& allowedHosts, bool startNow,
                          QObject* parent = nullptr, const char* name = nullptr);
    ~QAccountBalanceGetter() override;

    // The request under way (or the one just started); -1 when the address is
    // refused or the request cannot be made.
    int startDownload();
    bool requesting() const { return mRequestId >= 0; }
    bool isAllowed() const { return mAllowed; }
    // Pauses between tries of a failed request (tests shorten them).
    void setRetryPolicy(int firstDelayMs, int maxDelayMs, int maxRetries);

    bool creditInfo(const QString& language, QString& caption, QString& currency, QString& number,
                    QString& link) const;
    bool purchaseInfo(const QString& language, QString& caption, QString& link) const;
    int replyKind() const { return mReplyKind; }
    const AccountBalacneInfo& info() const { return mInfo; }

    // The POST body the service receives (form fields "account", "passwd", "version").
    static QByteArray requestBody(const QString& accountId, const QString& password);

signals:
    void creditInfoRetrieved(const AccountBalacneInfo& info);
    void purchaseInfoRetrieved(const AccountBalacneInfo& info);

private slots:
    void onFileDownloaded(int requestID, bool failed);

private:
    void parse();
    QString caption(const QString& language) const;

    QPointer<QFileDownloadManager> mDownloads;
    QUrl mRequest;
    bool mAllowed = false;
    int mRequestId = -1;
    // The reply body (a private temporary file the download writes).
    std::unique_ptr<QTemporaryFile> mReply;
    int mReplyKind = NoReply;
    AccountBalacneInfo mInfo;
    RetryBackoff* mRetry;
};
