#pragma once

#include "velmar/Vemvox-QT/prefs/PasswordCipher.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class RegistryInterface;

// The FTP account logs are uploaded with: deployment settings (the password
// has no built-in value).
struct FtpAccount
{
    QString user = QStringLiteral("vemvox");
    QString password;

    // From the preference store: "LogUploadUser" (default "vemvox") and
    // "LogUploadPasswordEnc", encrypted like the other stored passwords with the
    // installation's key (no key: no password).
    static FtpAccount fromStore(RegistryInterface& store, const std::optional<CipherKey>& key);
    static void storePassword(RegistryInterface& store, const std::optional<CipherKey>& key,
                              const std::string& password);
};

// Uploads the SIP log by FTP to the error-report server under a name made of
// the account id and the local time, so that support staff can find it. The
// log is read at once (and closed), credentials in it are blanked out, and the
// transfer runs on a worker thread of its own; uploads queue behind one another.
class QResipReporter : public QObject
{
    Q_OBJECT
public:
    // `logPath` empty: the client's log, resip.log in the user's state folder.
    explicit QResipReporter(QObject* parent = nullptr, FtpAccount account = FtpAccount(),
                            const QString& logPath = QString());
    // Waits for the upload under way (each has its own time limits) and drops
    // the queued ones.
    ~QResipReporter() override;

    // `host` is the report server (host or host:port). Returns the remote file
    // name, or a null text when there is no log to upload.
    QString upload(const std::string& host, const std::string& accountId);

    // Texts that must never leave in a log (the identity cookie ...).
    void addSecret(const std::string& secret);

    // "<account, '.' and unsafe characters as '_'><y>-<m>-<d>-<h>-<min>-<s>-<suffix>.log",
    // "resip..." without an account.
    static QString remoteName(const std::string& accountId, const QDateTime& localTime, const QString& suffix);
    // The log with Authorization and Proxy-Authorization values, cookies, the
    // identity cookie and the given secrets replaced by "<redacted>".
    static std::string redact(const std::string& log, const std::vector<std::string>& secrets);

signals:
    void uploadFinished(const QString& remoteName, bool ok);

private:
    struct Job
    {
        std::string url;
        QString remoteName;
        std::string data;
    };
    void work();
    bool send(const Job& job);

    FtpAccount mAccount;
    QString mLogPath;
    std::vector<std::string> mSecrets;
    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<Job> mQueue;
    bool mStop = false;
    std::atomic<bool> mAbort{false};
    std::thread mWorker;
};
