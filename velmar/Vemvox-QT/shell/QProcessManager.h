#pragma once

#include <QEvent>
#include <QMap>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

class QTimer;

// A child process the manager watches. It reports "launched" (still running when
// its launch check fires) and "exited" to its parent by posted events, so the
// manager never deletes it from inside one of its own signals.
class QProcessEx : public QProcess
{
    Q_OBJECT
public:
    QProcessEx(long id, bool reportOutput, int launchCheckMs, bool forceKill,
               QObject* parent = nullptr, const QString& name = QString());
    ~QProcessEx() override;

    void start(const QString& program, const QStringList& arguments);
    long id() const { return mId; }
    bool reportOutput() const { return mReportOutput; }
    bool forceKill() const { return mForceKill; }
    // What the child wrote so far (kept only with reportOutput, up to a limit).
    QByteArray collectedOutput() const { return mOut; }
    QByteArray collectedErrors() const { return mErr; }
    // The exit status the manager reports: the exit code, or -1 when the child
    // was killed or crashed.
    int reportedStatus() const;

signals:
    void processStarted(long id);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void onExit();
    void collect();

    long mId;
    int mLaunchCheckMs;
    int mTimerId = -1;
    bool mReportOutput;
    bool mForceKill;
    QByteArray mOut;
    QByteArray mErr;
};

class QProcessLaunchedEvent : public QEvent
{
public:
    static constexpr int kType = 63035;
    explicit QProcessLaunchedEvent(QProcessEx* process)
        : QEvent(static_cast<QEvent::Type>(kType)), mProcess(process) {}
    QProcessEx* process() const { return mProcess; }

private:
    QProcessEx* mProcess;
};

class QProcessExitEvent : public QEvent
{
public:
    static constexpr int kType = 63036;
    explicit QProcessExitEvent(QProcessEx* process)
        : QEvent(static_cast<QEvent::Type>(kType)), mProcess(process) {}
    QProcessEx* process() const { return mProcess; }

private:
    QProcessEx* mProcess;
};

// Starts and watches the external programs of the client (the diagnostics tool,
// the VNC programs). Every child gets a small id; its life is reported by
// signals keyed by that id. Programs get argument lists, never a shell.
class QProcessManager : public QObject
{
    Q_OBJECT
public:
    static constexpr int kDefaultKillDelayMs = 2000;
    static constexpr int kOutputLimit = 1 << 20;

    explicit QProcessManager(QObject* parent = nullptr, const QString& name = QString());
    ~QProcessManager() override;

    // Starts a program; returns its id, or -1 when it cannot be started.
    long launch(const QString& program, const QStringList& arguments, bool reportOutput = false,
                bool forceKill = false, int launchCheckMs = 1000);
    // The same with the arguments in one string, cut at blanks (no quoting).
    long launch(const QString& program, const QString& argumentString, bool reportOutput = false,
                bool forceKill = false, int launchCheckMs = 1000);

    // Runs a program to its end (at most `timeoutMs`, then it is killed) and
    // returns its exit status: -1 when it could not start, ran too long, or was
    // killed or crashed. Its standard output is appended to `output`, up to
    // kOutputLimit bytes; more is read and dropped, so a chatty child never
    // blocks. Blocks the caller.
    static int runSync(const QString& program, const QStringList& arguments, QString* output,
                       int timeoutMs = 30000);
    static int runSync(const QString& program, const QString& argumentString, QString* output,
                       int timeoutMs = 30000);

    // Asks the child to end and kills it when it still runs after the kill delay.
    void terminate(long id);
    void setKillDelay(int ms) { mKillDelayMs = ms; }

    bool isRunning(long id) const;
    // The child with that id, while the manager has it.
    const QProcessEx* process(long id) const { return mProcesses.value(id); }
    int count() const { return static_cast<int>(mProcesses.size()); }

    // "a  b c " -> {"a", "b", "c"}.
    static QStringList splitArguments(const QString& argumentString);

signals:
    void processLaunched(long id);
    void processDestroyed(long id, int status);
    void processDestroyed(long id, int status, const QString& output);

protected:
    void customEvent(QEvent* event) override;

private:
    QMap<long, QProcessEx*> mProcesses;
    QMap<long, QTimer*> mKillTimers;
    long mNextId = 0;
    int mKillDelayMs = kDefaultKillDelayMs;
};
