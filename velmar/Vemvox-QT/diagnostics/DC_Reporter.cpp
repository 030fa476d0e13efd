/*
 * Runs a diagnostics report from request to delivery across two threads. startReport checks the
 * consent and the server address on the reporter's thread and starts a worker, which measures,
 * builds the body and posts it back as an event. The reporter then sends that body over HTTPS from
 * customEvent and announces the outcome with reportSent. This needs a running event loop on the
 * reporter's thread. The workers share the reporter's stop flag, so the reporter has to outlive
 * them, and its destructor sees to that.
 */
#include "velmar/Vemvox-QT/diagnostics/DC_Reporter.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/diagnostics/DC_Report.h"
#include "velmar/Vemvox-QT/prefs/Deployment.h"
#include "velmar/Vemvox-QT/prefs/PreferenceStore.h"
#include "velmar/Vemvox-QT/prefs/RegistryInterface.h"
#include "velmar/Vemvox-QT/shell/SystemUtils.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

#include <ctime>
#include <vector>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

constexpr const char* kEchoServerDefault = "echo.vemvox.example";
// A report that cannot be delivered in this time is dropped.
constexpr int kPostTimeoutMs = 60000;

// The buffer starts zero-filled, and fromUtf8 reads up to the first zero byte, so 1024 bytes
// including the terminator is the room for a setting.
QString readText(RegistryInterface& store, const char* name, const char* fallback)
{
    std::vector<char> buffer(1024);
    store.readString(name, buffer.data(), static_cast<int>(buffer.size()), fallback, nullptr);
    return QString::fromUtf8(buffer.data());
}

} // namespace

// ---------------------------------------------------------------------------

DC_ReporterSettings DC_ReporterSettings::fromStore(RegistryInterface& store)
{
    // Port, timings and probe limits keep the defaults of the struct. The consent function opens
    // the store anew at each call instead of capturing the parameter, which may be gone by then; a
    // consent withdrawn meanwhile therefore counts at the next report. No store means no consent.
    DC_ReporterSettings s;
    s.reportServer = readText(store, "ReportServer", Deployment::kReportServer);
    s.echoServer = readText(store, "EchoServer", kEchoServerDefault);
    s.stunServer = readText(store, "StunServer", Deployment::kStunServer);
    s.consent = [] {
        auto store = openPreferenceStore();
        return store && consentGiven(*store);
    };
    return s;
}

bool DC_ReporterSettings::consentGiven(RegistryInterface& store)
{
    // The default of 0 makes a missing value a refusal.
    return store.readInt(kConsentSetting, 0, nullptr) != 0;
}

void DC_ReporterSettings::setConsent(RegistryInterface& store, bool agreed)
{
    store.writeInt(kConsentSetting, agreed ? 1 : 0);
}

// ---------------------------------------------------------------------------

DC_ReporterThread::DC_ReporterThread(DC_Reporter* reporter, const DC_ReporterSettings& settings,
                                     std::string errorMessage, std::string accountId, std::string version,
                                     std::string outboundProxy, std::string whereItStop,
                                     const std::atomic<bool>* stop)
    : mReporter(reporter), mSettings(settings),
      mTexts{std::move(errorMessage), std::move(accountId), std::move(version), std::move(outboundProxy),
             std::move(whereItStop)},
      mStop(stop)
{
}

void DC_ReporterThread::run()
{
    // An echo server that does not resolve leaves the echo test failed; the
    // report still goes out with the rest of what was measured.
    const QHostAddress echo = resolveHostAddress(mSettings.echoServer);
    // Started before the other probes because it runs on threads of its own: its waiting time
    // overlaps with the traceroute instead of adding to it.
    std::unique_ptr<DC_EchoTest> echoTest;
    if (!echo.isNull())
        echoTest = std::make_unique<DC_EchoTest>(echo.toIPv4Address(), mSettings.echoPort, cannedSipRequest(),
                                                 cannedSipResponse(), mSettings.echoTiming, mStop);
    else
        WarningLog(<< "diagnostics report: the echo server " << mSettings.echoServer.toStdString()
                   << " does not resolve");

    // The order of mTexts, set in the constructor, must match the parameters of DC_ClientInfo.
    DC_ClientInfo client(mTexts[0], mTexts[1], mTexts[2], mTexts[3], mTexts[4]);
    std::unique_ptr<RegistryInterface> store = mSettings.openStore ? mSettings.openStore() : openPreferenceStore();
    // Passing the resolved address makes the traceroute probe the same host as the echo test, even
    // if the name has several addresses.
    const std::string traceTarget = echo.isNull() ? mSettings.echoServer.toStdString() : echo.toString().toStdString();
    DC_NetworkInfo network(store.get(), mSettings.stunServer.toStdString(), traceTarget, mSettings.traceAttempts,
                           mSettings.traceHops, mSettings.probeTimeoutMs, mStop);
    // Without a store the counters go out as zeros.
    int counters[DC_Counters::Count] = {};
    if (store)
        for (int i = 0; i < DC_Counters::Count; ++i)
            counters[i] = DC_Counters::read(*store, static_cast<DC_Counters::Counter>(i));

    // Preset as failures with the sent text filled in, so an unresolved echo server still yields
    // complete fields, with nothing received.
    DC_EchoOutcome request{false, cannedSipRequest(), {}};
    DC_EchoOutcome response{false, cannedSipResponse(), {}};
    if (echoTest)
    {
        // The results may be read only after finish has joined the test threads, which write them.
        echoTest->finish();
        request.success = echoTest->requestTest().success();
        request.received = echoTest->requestTest().received();
        response.success = echoTest->responseTest().success();
        response.received = echoTest->responseTest().received();
    }
    // After a stop the measurements may be cut short, so no report is posted. A stop arriving just
    // after this check does no harm: the reporter's destructor is still waiting for this thread,
    // so mReporter remains valid.
    if (mStop && mStop->load())
        return;
    const std::string body = buildReportBody(client, counters, network, request, response, std::time(nullptr));
    // postEvent may be called from any thread and takes ownership of the event, which must
    // therefore come from the heap.
    QCoreApplication::postEvent(mReporter, new QDC_DataCustomEvent(QByteArray::fromStdString(body)));
}

// ---------------------------------------------------------------------------

DC_Reporter::DC_Reporter(QObject* parent, DC_ReporterSettings settings)
    : QObject(parent), mSettings(std::move(settings)), mHttp(new QNetworkAccessManager(this))
{
    setObjectName(QStringLiteral("DC_Reporter"));
    connect(mHttp, &QNetworkAccessManager::finished, this, &DC_Reporter::onHttpRequestDone);
}

DC_Reporter::~DC_Reporter()
{
    // The flag is set before the first wait, so the workers wind down together rather than one
    // after another. A QThread must have finished before it is deleted. Finished signals queued
    // meanwhile are discarded with this object, so no worker is deleted twice.
    mStopping = true;
    for (DC_ReporterThread* worker : mWorkers)
    {
        worker->wait();
        delete worker;
    }
}

QUrl DC_Reporter::reportUrl() const
{
    // Only ever HTTPS, whatever the setting names.
    QString server = mSettings.reportServer.trimmed();
    const int scheme = server.indexOf(QStringLiteral("://"));
    if (scheme >= 0)
        server = server.mid(scheme + 3);
    server = server.section(QLatin1Char('/'), 0, 0);
    // With an '@' the part before it would be read as user information and the host would be what
    // follows, so such a setting is refused. The empty QUrl is what startReport tests for.
    if (server.isEmpty() || server.contains(QLatin1Char('@')))
        return QUrl();
    QUrl url(QStringLiteral("https://") + server + QStringLiteral("/err_report.php"), QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty() ? url : QUrl();
}

bool DC_Reporter::startReport(const std::string& errorMessage, const std::string& accountId,
                              const std::string& version, const std::string& outboundProxy,
                              const std::string& whereItStop)
{
    QStringList texts;
    for (const std::string* t : {&errorMessage, &accountId, &version, &outboundProxy, &whereItStop})
        texts << QString::fromStdString(*t);
    // Emitted before the checks, so listeners also hear of requests that are then refused.
    emit reportRequested(texts);
    // An unset consent function counts as a refusal.
    if (!mSettings.consent || !mSettings.consent())
    {
        InfoLog(<< "diagnostics report not sent: the user has not agreed to reports");
        return false;
    }
    if (reportUrl().isEmpty())
    {
        WarningLog(<< "diagnostics report not sent: no usable report server");
        return false;
    }
    auto* worker = new DC_ReporterThread(this, mSettings, errorMessage, accountId, version, outboundProxy,
                                         whereItStop, &mStopping);
    // Connected before start, so that a quick worker's signal is not missed. The signal comes from
    // the worker's thread and is queued to this one, so mWorkers is changed on the reporter's
    // thread alone and needs no lock; startReport must be called there too.
    connect(worker, &QThread::finished, this, &DC_Reporter::onWorkerFinished);
    mWorkers.append(worker);
    worker->start();
    return true;
}

void DC_Reporter::onWorkerFinished()
{
    auto* worker = qobject_cast<DC_ReporterThread*>(sender());
    if (!worker || !mWorkers.removeOne(worker))
        return;
    // QThread emits finished shortly before the thread has really ended, so wait closes that gap
    // before the deletion.
    worker->wait();
    worker->deleteLater();
}

void DC_Reporter::customEvent(QEvent* event)
{
    // The event type is in Qt's user range, where other events could share the number, so the
    // class is checked too.
    auto* data = dynamic_cast<QDC_DataCustomEvent*>(event);
    if (!data)
        return;
    QNetworkRequest request(reportUrl());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-www-form-urlencoded"));
    request.setTransferTimeout(kPostTimeoutMs);
    if (!mSettings.caCertificates.isEmpty())
    {
        // Starts from the default configuration so that the extra certificates add to the system's
        // instead of replacing them.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(mSettings.caCertificates);
        request.setSslConfiguration(tls);
    }
    mHttp->post(request, data->body());
}

void DC_Reporter::onHttpRequestDone(QNetworkReply* reply)
{
    // Qt reports HTTP error statuses such as 404 or 500 as errors too, and the transfer timeout
    // also ends here. The reply belongs to this code, and deleteLater is used because it must not
    // be deleted directly while its finished signal is being handled.
    const bool ok = reply->error() == QNetworkReply::NoError;
    if (!ok)
        InfoLog(<< "diagnostics report not delivered: " << reply->errorString().toStdString());
    reply->deleteLater();
    emit reportSent(ok);
}
