/*
 * Runs child programs in two ways: launch() keeps the child in a table under an id and returns
 * once it has started, while runSync() blocks on a local process until it ends or its time is up.
 * A launched child watches itself with a timer and its finished signal and posts events to the
 * manager; customEvent() turns these into signals and takes ended children out of the table. The
 * manager's thread therefore needs a running event loop. terminate() asks a child to end and
 * leaves the kill to a timer held under the same id.
 */
#include "velmar/Vemvox-QT/shell/QProcessManager.h"

#include "base/ChildDescriptors.h"
#include "base/Log.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <QTimerEvent>

#define VX_SUBSYSTEM ::vx::Log::GUI

QProcessEx::QProcessEx(long id, bool reportOutput, int launchCheckMs, bool forceKill,
                       QObject* parent, const QString& name)
    : QProcess(parent), mId(id), mLaunchCheckMs(launchCheckMs), mReportOutput(reportOutput),
      mForceKill(forceKill)
{
    setObjectName(name);
    // On Unix this runs in the child between fork and exec, so it has to be set before start() and
    // may use only calls that are allowed there.
    setChildProcessModifier(&vx::keepDescriptorsFromChild);
    if (mReportOutput)
    {
        // Both channels share one slot, which empties QProcess's own buffers as data arrives;
        // otherwise the limit in collect() would not bound the memory used.
        connect(this, &QProcess::readyReadStandardOutput, this, &QProcessEx::collect);
        connect(this, &QProcess::readyReadStandardError, this, &QProcessEx::collect);
    }
    else
    {
        // Nobody reads it: do not let it pile up.
        setStandardOutputFile(QProcess::nullDevice());
        setStandardErrorFile(QProcess::nullDevice());
    }
    connect(this, &QProcess::finished, this, &QProcessEx::onExit);
}

QProcessEx::~QProcessEx()
{
    // A process object that goes takes its process with it.
    if (state() != NotRunning)
    {
        // The wait can run onExit() from inside this destructor, and that posts to the parent. The
        // manager therefore clears the parent before it deletes a child.
        kill();
        waitForFinished(1000);
    }
}

void QProcessEx::start(const QString& program, const QStringList& arguments)
{
    QProcess::start(program, arguments, QIODevice::ReadOnly);
    if (mTimerId >= 0)
        killTimer(mTimerId);
    mTimerId = startTimer(mLaunchCheckMs);
}

void QProcessEx::collect()
{
    // Read first and cut afterwards, so output beyond the limit is dropped instead of staying in
    // QProcess. With 1,048,000 bytes held, a chunk of 1,000 adds 576 and reaches the limit of
    // 1,048,576.
    const QByteArray out = readAllStandardOutput();
    const QByteArray err = readAllStandardError();
    if (mOut.size() < QProcessManager::kOutputLimit)
        mOut += out.left(QProcessManager::kOutputLimit - mOut.size());
    if (mErr.size() < QProcessManager::kOutputLimit)
        mErr += err.left(QProcessManager::kOutputLimit - mErr.size());
}

int QProcessEx::reportedStatus() const
{
    // The exit code means nothing after a crash, so the kind of exit is checked first.
    return exitStatus() == QProcess::NormalExit ? exitCode() : -1;
}

void QProcessEx::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != mTimerId)
        return QProcess::timerEvent(event);
    // QObject timers repeat, so this one is ended by hand. The id is reset before the wait below,
    // because that wait can run onExit(), which would otherwise kill the timer again.
    killTimer(mTimerId);
    mTimerId = -1;
    // Take note of an exit that has happened but not yet been delivered, so a
    // child that is already gone is never reported as launched.
    waitForFinished(0);
    if (state() == Running)
    {
        emit processStarted(mId);
        if (parent())
            QCoreApplication::postEvent(parent(), new QProcessLaunchedEvent(this));
    }
}

void QProcessEx::onExit()
{
    // Last pickup: the manager reads both buffers when the exit event arrives.
    if (mReportOutput)
        collect();
    // A child that ends before its launch check gets no launched event, just the exit event.
    if (mTimerId >= 0)
    {
        killTimer(mTimerId);
        mTimerId = -1;
    }
    if (parent())
        QCoreApplication::postEvent(parent(), new QProcessExitEvent(this));
}

QProcessManager::QProcessManager(QObject* parent, const QString& name)
    : QObject(parent)
{
    setObjectName(name);
}

QProcessManager::~QProcessManager()
{
    // First pass: ask the running children to end. Those with forceKill get 20 ms each, then are
    // reported with -1 and killed; the others are killed by their own destructor in the second
    // pass if they still run.
    for (QProcessEx* p : std::as_const(mProcesses))
    {
        if (p->state() == QProcess::NotRunning)
            continue;
        p->terminate();
        if (p->forceKill() && !p->waitForFinished(20))
        {
            emit processDestroyed(p->id(), -1);
            p->kill();
        }
    }
    for (QProcessEx* p : std::as_const(mProcesses))
    {
        p->disconnect(this);
        p->setParent(nullptr); // no exit event to a manager that is going away
        delete p;
    }
    mProcesses.clear();
    qDeleteAll(mKillTimers);
}

QStringList QProcessManager::splitArguments(const QString& argumentString)
{
    // Quotes are ordinary characters here: -f "a b" becomes the three arguments -f, "a and b".
    // Arguments that contain blanks need the list overload.
    return argumentString.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

long QProcessManager::launch(const QString& program, const QString& argumentString,
                             bool reportOutput, bool forceKill, int launchCheckMs)
{
    return launch(program, splitArguments(argumentString), reportOutput, forceKill, launchCheckMs);
}

long QProcessManager::launch(const QString& program, const QStringList& arguments,
                             bool reportOutput, bool forceKill, int launchCheckMs)
{
    // The counter moves on after a successful start, so a failed launch leaves its id to the next
    // one.
    const long id = mNextId;
    auto* process = new QProcessEx(id, reportOutput, launchCheckMs, forceKill, this,
                                   QStringLiteral("mAsyncProcess_") + QString::number(id));
    process->start(program, arguments);
    if (!process->waitForStarted(10000))
    {
        WarningLog(<< "Cannot start " << program.toStdString() << ": "
                   << process->errorString().toStdString());
        // Without a parent, nothing that happens during deletion is posted to the manager.
        process->setParent(nullptr);
        delete process;
        return -1;
    }
    // Inserting after the wait is early enough even for a child that has already ended: its exit
    // event is posted, so customEvent() sees it after this method has returned.
    mProcesses.insert(id, process);
    mNextId = id + 1 < 0 ? 0 : id + 1;
    return id;
}

namespace {

int runAndWait(QProcess& process, QString* output, int timeoutMs)
{
    // The signal fires from within waitForFinished(), so output is drained during the wait without
    // an event loop.
    QByteArray collected;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [&] {
        const QByteArray chunk = process.readAllStandardOutput();
        if (collected.size() < QProcessManager::kOutputLimit)
            collected += chunk.left(QProcessManager::kOutputLimit - collected.size());
    });
    // Waits in slices of at most 100 ms: a limit of 250 gives about 100, 100 and 50. A negative
    // limit makes a deadline that does not expire, and zero goes straight to the kill.
    QDeadlineTimer deadline(timeoutMs);
    bool finished = false;
    while (!finished && !deadline.hasExpired())
        finished = process.waitForFinished(static_cast<int>(std::min<qint64>(deadline.remainingTime(), 100)));
    if (!finished)
    {
        WarningLog(<< "Killed " << process.program().toStdString() << " after " << timeoutMs << " ms");
        // The second wait collects the killed child. On this path the caller's output string stays
        // untouched.
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    // Adds what is still buffered after the exit. The collected size does not exceed the limit, so
    // the count passed to left() is not negative.
    collected += process.readAllStandardOutput().left(QProcessManager::kOutputLimit - collected.size());
    // Decoded in one piece, so a multibyte character split between two reads comes out whole.
    if (output)
        *output += QString::fromLocal8Bit(collected);
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

int QProcessManager::runSync(const QString& program, const QStringList& arguments, QString* output,
                             int timeoutMs)
{
    QProcess process;
    process.setObjectName(QStringLiteral("mSyncProcess"));
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setChildProcessModifier(&vx::keepDescriptorsFromChild);
    process.start(program, arguments, QIODevice::ReadOnly);
    if (!process.waitForStarted(10000))
        return -1;
    return runAndWait(process, output, timeoutMs);
}

int QProcessManager::runSync(const QString& program, const QString& argumentString, QString* output,
                             int timeoutMs)
{
    return runSync(program, splitArguments(argumentString), output, timeoutMs);
}

void QProcessManager::terminate(long id)
{
    // An unknown id yields null and is ignored. A repeated call while a kill timer is pending
    // changes nothing, so it does not extend the delay.
    QProcessEx* process = mProcesses.value(id);
    if (!process || process->state() == QProcess::NotRunning || mKillTimers.contains(id))
        return;
    process->terminate();
    // One timer per child: a child that ends by itself never passes its kill on
    // to another.
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, id] {
        // Looked up again by id, because the process object may have been deleted since the timer
        // was set.
        if (QProcessEx* p = mProcesses.value(id); p && p->state() != QProcess::NotRunning)
        {
            WarningLog(<< "Child " << id << " ignored the request to end; killing it");
            p->kill();
        }
        // Taking the entry out lets a later terminate() set a new timer. Deletion is deferred
        // because this code runs inside the timer's own signal.
        if (QTimer* t = mKillTimers.take(id))
            t->deleteLater();
    });
    mKillTimers.insert(id, timer);
    timer->start(mKillDelayMs);
}

bool QProcessManager::isRunning(long id) const
{
    const QProcessEx* p = mProcesses.value(id);
    return p && p->state() != QProcess::NotRunning;
}

void QProcessManager::customEvent(QEvent* event)
{
    if (event->type() == QProcessLaunchedEvent::kType)
    {
        // Looked up by address: the event may outlive a process object already gone.
        const long id = mProcesses.key(static_cast<QProcessLaunchedEvent*>(event)->process(), -1);
        if (id >= 0)
            emit processLaunched(id);
        return;
    }
    if (event->type() == QProcessExitEvent::kType)
    {
        QProcessEx* p = static_cast<QProcessExitEvent*>(event)->process();
        // The pointer is only compared until the table confirms it, so the id test has to come
        // before p->state().
        const long id = mProcesses.key(p, -1);
        if (id < 0 || p->state() != QProcess::NotRunning)
            return;
        // The child ended within the kill delay, so its pending kill is dropped.
        if (QTimer* t = mKillTimers.take(id))
            t->deleteLater();
        const int status = p->reportedStatus();
        // Removed before the signal, so a slot already sees isRunning(id) as false and may launch
        // another program.
        mProcesses.remove(id);
        // One of the two overloads is emitted per exit: with reportOutput, listeners of the
        // version without text hear nothing.
        if (p->reportOutput())
        {
            const QString text = QStringLiteral("stdOut =\n") + QString::fromLocal8Bit(p->collectedOutput()) +
                                 QStringLiteral("\nstdErr =\n") + QString::fromLocal8Bit(p->collectedErrors());
            emit processDestroyed(id, status, text);
        }
        else
            emit processDestroyed(id, status);
        p->deleteLater();
        return;
    }
    QObject::customEvent(event);
}
