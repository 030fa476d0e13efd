#pragma once

#include "velmar/Vemvox-QT/diagnostics/DC_NetworkProbes.h"

#include <QByteArray>
#include <QEvent>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;
class RegistryInterface;
class DC_Reporter;

// Carries a finished report body from its worker to the reporter.
class QDC_DataCustomEvent : public QEvent
{
public:
    static constexpr int kType = 1000;
    explicit QDC_DataCustomEvent(QByteArray body) : QEvent(static_cast<Type>(kType)), mBody(std::move(body)) {}
    const QByteArray& body() const { return mBody; }

private:
    QByteArray mBody;
};

// Where reports go and what the worker measures. The hosts are deployment
// settings kept in the preference store.
struct DC_ReporterSettings
{
    // Reports go to https://<reportServer>/err_report.php (host or host:port).
    QString reportServer;
    // The UDP echo server (also the traceroute target) and its port.
    QString echoServer;
    quint16 echoPort = 9090;
    QString stunServer;
    // Trusted on top of the system's certificates.
    QList<QSslCertificate> caCertificates;
    // Whether the user agreed to send reports; asked at each report.
    std::function<bool()> consent;
    // The store the worker reads the counters and the network type from (made
    // on the worker's thread). Default: the installation's store.
    std::function<std::unique_ptr<RegistryInterface>()> openStore;
    DC_EchoTest::Timing echoTiming;
    int traceAttempts = 3;
    int traceHops = 5;
    int probeTimeoutMs = 2000;

    // Preference values: "ReportServer", "EchoServer", "StunServer", and the
    // consent, "SendDiagnosticReports" (0 until the user agrees).
    static constexpr const char* kConsentSetting = "SendDiagnosticReports";
    static DC_ReporterSettings fromStore(RegistryInterface& store);
    static bool consentGiven(RegistryInterface& store);
    static void setConsent(RegistryInterface& store, bool agreed);
};

// Gathers one report on a thread of its own and posts its body to the reporter.
class DC_ReporterThread : public QThread
{
    Q_OBJECT
public:
    DC_ReporterThread(DC_Reporter* reporter, const DC_ReporterSettings& settings, std::string errorMessage,
                      std::string accountId, std::string version, std::string outboundProxy,
                      std::string whereItStop, const std::atomic<bool>* stop);

protected:
    void run() override;

private:
    DC_Reporter* mReporter;
    DC_ReporterSettings mSettings;
    std::string mTexts[5];
    const std::atomic<bool>* mStop;
};

// Sends a diagnostics report when signing in or registering fails: facts about
// the machine and the network, the echo test and the usage counters, posted
// form-encoded over HTTPS to the report server. Only with the user's consent;
// nothing is shown and nothing comes back to the caller.
class DC_Reporter : public QObject
{
    Q_OBJECT
public:
    explicit DC_Reporter(QObject* parent = nullptr, DC_ReporterSettings settings = DC_ReporterSettings());
    // Stops the running workers and waits for them.
    ~DC_Reporter() override;

    // Starts a report; false when none is sent (no consent, no report server).
    bool startReport(const std::string& errorMessage, const std::string& accountId, const std::string& version,
                     const std::string& outboundProxy, const std::string& whereItStop);

    int runningReports() const { return static_cast<int>(mWorkers.size()); }
    QUrl reportUrl() const;

signals:
    // A report left (or failed to leave): for the log and for tests.
    void reportSent(bool ok);
    // A report was asked for, with its five texts in the order of startReport
    // (whether or not it is sent).
    void reportRequested(const QStringList& texts);

protected:
    void customEvent(QEvent* event) override;

private slots:
    void onHttpRequestDone(QNetworkReply* reply);
    void onWorkerFinished();

private:
    DC_ReporterSettings mSettings;
    QNetworkAccessManager* mHttp;
    QList<DC_ReporterThread*> mWorkers;
    std::atomic<bool> mStopping{false};
};
