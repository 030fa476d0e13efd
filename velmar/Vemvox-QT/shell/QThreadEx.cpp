#include "velmar/Vemvox-QT/shell/QThreadEx.h"

QThreadEx::QThreadEx(unsigned stackSize, bool autoDelete)
    : mAutoDelete(autoDelete)
{
    if (stackSize)
        setStackSize(stackSize);
    // Emitted on the worker itself right after run() returns.
    connect(this, &QThread::finished, this, [this] { mStop.store(true, std::memory_order_release); },
            Qt::DirectConnection);
    if (mAutoDelete)
        connect(this, &QThread::finished, this, &QObject::deleteLater);
}

QThreadEx::~QThreadEx()
{
    stopAndWait();
}

void QThreadEx::start(Priority priority)
{
    // A run still ending sets the flag from its finished() handler: let that
    // pass first, or it would stop the run started here.
    if (!isRunning() && isFinished() && QThread::currentThread() != this)
        wait();
    mStop.store(false, std::memory_order_release);
    QThread::start(priority);
}

void QThreadEx::stop()
{
    mStop.store(true, std::memory_order_release);
}

bool QThreadEx::stopAndWait()
{
    // Never started: nothing to wait for.
    if (!isRunning() && !isFinished())
        return false;
    stop();
    // A thread that is emitting finished() no longer counts as running, yet its
    // handlers (the stop flag's among them) still touch this object: wait for
    // them too, or the destructor would free what they use.
    if (QThread::currentThread() == this)
        return false;
    return wait();
}
