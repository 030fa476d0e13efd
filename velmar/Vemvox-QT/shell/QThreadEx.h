#pragma once

#include <QThread>

#include <atomic>

// Base of the user interface's worker threads: a cooperative stop flag and,
// optionally, deletion of the thread object once its run has ended. Workers never
// touch widgets; they report by posting events to their owners.
class QThreadEx : public QThread
{
    Q_OBJECT
public:
    // With autoDelete the object deletes itself (through the event loop of the
    // thread that owns it) after run() has returned; its starter must not touch
    // it after the thread's last event has arrived.
    explicit QThreadEx(unsigned stackSize = 0, bool autoDelete = false);
    // Stops and waits for the thread.
    ~QThreadEx() override;

    // Clears the stop flag and starts the thread.
    void start(Priority priority = InheritPriority);
    // Asks the run loop to end; does not wait.
    virtual void stop();
    // Once started: stop() and wait until the run and the handlers of its
    // finished() have ended; returns the wait's result. Never started: false at
    // once.
    bool stopAndWait();

    bool isStopRequested() const { return mStop.load(std::memory_order_acquire); }
    bool autoDelete() const { return mAutoDelete; }

protected:
    // run() of a subclass polls this and ends when it turns true. The flag is set
    // again when run() has returned.
    bool shouldStop() const { return isStopRequested(); }

private:
    std::atomic<bool> mStop{true};
    const bool mAutoDelete;
};
