#include "velmar/Vemvox-QT/app/Program.h"

#include <csignal>

#include "base/Log.h"
#include "velmar/Vemvox-QT/app/CommandLine.h"
#include "velmar/Vemvox-QT/app/CrashGuard.h"
#include "velmar/Vemvox-QT/app/HandOver.h"
#include "velmar/Vemvox-QT/app/MainWindowServices.h"
#include "velmar/Vemvox-QT/app/QVxClientApp.h"
#include "velmar/Vemvox-QT/app/TestReport.h"
#include "velmar/Vemvox-QT/shell/DataFolders.h"
#include "velmar/Vemvox-QT/shell/QLocaleUtil.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <exception>

#define VX_SUBSYSTEM ::vx::Log::APP

namespace {

QString trApp(const char* text)
{
    return QCoreApplication::translate("QApplication", text);
}

// Told after a restart: the program came back by itself after a fatal error.
void showRestartNotice()
{
    auto* box = new QMessageBox(QMessageBox::Critical, trApp("Vemvox Error"),
                                trApp("Vemvox has encountered serious error, Vemvox will restart "
                                      "automatically"),
                                QMessageBox::Ok);
    box->button(QMessageBox::Ok)->setText(trApp("&OK"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    testReport(QStringLiteral("error-box"));
}

} // namespace

int runVemvox(int argc, char** argv, const ProgramParts& parts)
{
    CrashGuard::RestartState restart;
    const bool restarted = CrashGuard::parseRestartSwitch(argc, argv, restart);
    // A restarted program starts as if without arguments.
    const StartupRequest request = restarted ? StartupRequest{} : parseCommandLine(argc, argv);
    if (request.exitAtOnce)
        return -1;

    vx::Log::initialize(vx::Log::File, vx::Log::Info, "Vemvox", vx::Log::userStateDir() + "/resip.log");
    if (restarted)
        ErrLog(<< "Restarted after a fatal error ("
               << (restart.signal ? CrashGuard::crashText(restart.signal) : "exception") << "), restart "
               << restart.count);
    CrashGuard::install(restart);
    // A peer that closes its end must give us an error on the socket, not end the
    // program: TLS writes (account service, tunnel) cannot ask for MSG_NOSIGNAL.
    ::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<INeighbourServices> neighbours = parts.createNeighbours();
    // The web view (made only when a web page is first shown) shares GL
    // contexts with the widgets; Qt needs to know before the application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    auto app = std::make_unique<QVxClientApp>(argc, argv, *neighbours);
    if (restarted)
        testReport(QStringLiteral("restarted %1 signal %2").arg(restart.count).arg(restart.signal));

    if (app->sendMessage(QStringLiteral("Wake up!"), 5000))
    {
        handOverToRunningInstance(app->client(), request);
        testReport(QStringLiteral("handed-over"));
        app.reset();
        return 0;
    }
    if (app->initialize(true))
        testReport(QStringLiteral("listening"));

    int result = 0;
    try
    {
        QLocaleUtil locale(translationFolder());
        std::unique_ptr<IMainWindow> window = parts.createMainWindow(locale);
        HandOverReceiver receiver(app->server(), *window, app->activatesOnMessage());
        if (!request.user.empty())
            window->setLoginCredentials(request.user.c_str(), request.password.c_str());
        window->widget()->setFocus();
        if (request.hasTarget)
        {
            const QString target = QString::fromStdString(request.target.target);
            if (request.target.kind == "add")
                window->setPendingAddContactTarget(target);
            else if (request.target.kind.empty())
                window->setPendingCallTarget(target);
        }
        window->showAtStartup();
        if (restarted)
            showRestartNotice();
        if (parts.afterStart)
            QTimer::singleShot(0, parts.afterStart);
        result = QApplication::exec();
        window.reset();
    }
    catch (const std::exception& e)
    {
        ErrLog(<< "Fatal error: " << e.what());
        app->releaseInstance();
        CrashGuard::relaunchAfterException(restart);
        app.reset();
        return -1;
    }
    catch (...)
    {
        ErrLog(<< "Fatal error of unknown kind");
        app->releaseInstance();
        CrashGuard::relaunchAfterException(restart);
        app.reset();
        return -1;
    }
    app.reset();
    return result;
}
