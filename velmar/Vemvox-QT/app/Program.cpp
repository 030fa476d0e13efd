#include "velmar/Vemvox-QT/app/Program.h"

#include <csignal>

#include "base/Log.h"
#include "platform/voiceengine/VoiceModules.h"
#include "velmar/Vemvox-QT/app/CommandLine.h"
#include "velmar/Vemvox-QT/app/CrashGuard.h"
#include "velmar/Vemvox-QT/app/HandOver.h"
#include "velmar/Vemvox-QT/app/MainWindowServices.h"
#include "velmar/Vemvox-QT/app/QVxClientApp.h"
#include "velmar/Vemvox-QT/app/RealtimeKit.h"
#include "velmar/Vemvox-QT/app/TestReport.h"
#include "velmar/Vemvox-QT/prefs/PreferenceStore.h"
#include "velmar/Vemvox-QT/prefs/Preferences.h"
#include "velmar/Vemvox-QT/shell/DataFolders.h"
#include "velmar/Vemvox-QT/shell/ProgramFolders.h"
#include "velmar/Vemvox-QT/shell/QLocaleUtil.h"
#include "velmar/clientDriver/CoreLogging.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <unistd.h>
#include <vector>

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

// Told when the program gives up: it failed again after its restarts (or could
// not be restarted), so the user learns why nothing comes up.
void showStoppedNotice(const QString& reason)
{
    QMessageBox box(QMessageBox::Critical, trApp("Vemvox Error"),
                    trApp("Vemvox has encountered serious error and has stopped."), QMessageBox::Ok);
    box.setInformativeText(trApp("%1\n\nThe details are in %2.")
                               .arg(reason, QString::fromStdString(vx::Log::userStateDir())));
    box.button(QMessageBox::Ok)->setText(trApp("&OK"));
    testReport(QStringLiteral("stopped-box ") + reason);
    box.exec();
}

// Lines logged before the log file starts (its level and line limit are
// preferences, read once this start is known to be the running instance).
// Warnings and worse go to standard error at once; all are written to the file
// when it starts, so nothing of the start-up is lost.
class EarlyLog
{
public:
    EarlyLog()
    {
        vx::Log::setExternalLogger([this](vx::Log::Level level, const vx::Log::Subsystem& subsystem,
                                          const char* file, int line, const std::string& message) {
            mLines.push_back({level, &subsystem, file, line, message});
            return level <= vx::Log::Warning;
        });
    }
    ~EarlyLog() { vx::Log::setExternalLogger(nullptr); }

    // Starts the log file as the core lifecycle wants it and writes the lines
    // kept so far into it.
    void startLogFile()
    {
        std::string level = "INFO";
        int lineLimit = 0;
        if (auto store = openPreferenceStore(false))
        {
            level = storedLogLevel(*store);
            lineLimit = storedLogLineLimit(*store);
        }
        vx::Log::setExternalLogger(nullptr);
        Velmar::initLogging(level, lineLimit);
        for (const Line& l : mLines)
            if (vx::Log::isLogging(l.level))
                vx::Log::write(l.level, *l.subsystem, l.file, l.line, l.message);
        mLines.clear();
    }

private:
    struct Line
    {
        vx::Log::Level level;
        const vx::Log::Subsystem* subsystem;
        const char* file;
        int line;
        std::string message;
    };
    std::vector<Line> mLines;
};

// Qt ends the process (qFatal) when it cannot open a display. Started over SSH
// or outside a desktop session that is no crash to restart from: say so once,
// plainly, and end with 1.
QtMessageHandler gQtMessages = nullptr;
QString gPlatformComplaint;

void onStartupQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const bool platform = context.category && std::strncmp(context.category, "qt.qpa", 6) == 0;
    if (type != QtFatalMsg)
    {
        if (!platform)
            gQtMessages(type, context, message);
        else if (gPlatformComplaint.isEmpty())
            gPlatformComplaint = message.trimmed();
        return;
    }
    QString reason;
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        reason = QStringLiteral("neither DISPLAY nor WAYLAND_DISPLAY is set");
    else if (!gPlatformComplaint.isEmpty())
        reason = gPlatformComplaint;
    else
        reason = message.section(QLatin1Char('\n'), 0, 0).trimmed();
    const QByteArray text = QStringLiteral("Vemvox cannot open a display: %1.\nIt needs a graphical "
                                           "desktop session; from a terminal or over SSH, set DISPLAY "
                                           "(X11) or WAYLAND_DISPLAY to one.\n")
                                .arg(reason)
                                .toLocal8Bit();
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stderr);
    std::fflush(stderr);
    ::_exit(1); // not abort(): that would be a crash, and restart
}

// Creates the application object; a missing display ends the process there.
template <typename App, typename... Args>
std::unique_ptr<App> createApplication(Args&&... args)
{
    gQtMessages = qInstallMessageHandler(onStartupQtMessage);
    auto app = std::make_unique<App>(std::forward<Args>(args)...);
    qInstallMessageHandler(gQtMessages);
    return app;
}

// The bare last run after too many crashes: only the message box.
int tellWhyItStopped(int argc, char** argv, int signal)
{
    auto app = createApplication<QApplication>(argc, argv);
    showStoppedNotice(QString::fromLatin1(CrashGuard::crashText(signal)));
    return -1;
}

} // namespace

int runVemvox(int argc, char** argv, const ProgramParts& parts)
{
    int noticeSignal = 0;
    if (CrashGuard::parseNoticeSwitch(argc, argv, noticeSignal))
        return tellWhyItStopped(argc, argv, noticeSignal);
    CrashGuard::RestartState restart;
    const bool restarted = CrashGuard::parseRestartSwitch(argc, argv, restart);
    // A restarted program starts as if without arguments.
    const StartupRequest request = restarted ? StartupRequest{} : parseCommandLine(argc, argv);
    if (request.exitAtOnce)
        return -1;

    EarlyLog early;
    CrashGuard::install(restart);
    // A peer that closes its end must give us an error on the socket, not end the
    // program: TLS writes (account service, tunnel) cannot ask for MSG_NOSIGNAL.
    ::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<INeighbourServices> neighbours = parts.createNeighbours();
    // Every window is made of widgets; only the web view (made when a web page
    // is first shown) could use OpenGL, and with shared contexts Qt makes a
    // global GL context at start, which loads the GL driver for the whole
    // session (about 50 MiB with Mesa's software renderer). The web view draws
    // as well in software. A user who sets these variables keeps their choice.
    if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    // Qt wants this before the application exists when a web view may follow.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    auto app = createApplication<QVxClientApp>(argc, argv, *neighbours);
    // A program on a removable drive takes its modules from beside itself
    // only, as it does the web view module, never from an installed copy.
    if (programDriveType() == DriveRemovable)
        vx::voice::setVoiceModuleFolders({QCoreApplication::applicationDirPath().toStdString()});
    if (restarted)
        testReport(QStringLiteral("restarted %1 signal %2").arg(restart.count).arg(restart.signal));

    if (app->sendMessage(QStringLiteral("Wake up!"), 5000))
    {
        handOverToRunningInstance(app->client(), request);
        testReport(QStringLiteral("handed-over"));
        app.reset();
        return 0;
    }
    const bool listening = app->initialize(true);
    if (listening)
        testReport(QStringLiteral("listening"));
    // Only the running instance writes the log: a second start that handed over
    // must not roll the running one's file over under it.
    early.startLogFile();
    InfoLog(<< "Vemvox " << VEMVOX_VERSION << " started, pid " << ::getpid() << ", instance socket "
            << (listening ? app->server().path().toStdString() : std::string("none")));
    if (restarted)
        ErrLog(<< "Restarted after a fatal error ("
               << (restart.signal ? CrashGuard::crashText(restart.signal) : "exception") << "), restart "
               << restart.count);
    // Most desktop users may not make a thread real-time themselves; the
    // system's real-time service grants it to the audio threads instead.
    installRealtimeKitRequester();

    int result = 0;
    QString failure;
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
        app.reset();
        return result;
    }
    catch (const std::exception& e)
    {
        failure = QString::fromLocal8Bit(e.what());
    }
    catch (...)
    {
        failure = trApp("An error of unknown kind.");
    }
    ErrLog(<< "Fatal error: " << failure.toStdString());
    app->releaseInstance();
    if (!CrashGuard::relaunchAfterException(restart))
        showStoppedNotice(failure);
    app.reset();
    return -1;
}
