/*
 * Keeps the position of an animation but has no clock: the owner calls step() at its own pace and
 * fetches the picture with frame().
 */
#include "velmar/Vemvox-QT/tray/QPixmapSequence.h"

QPixmapSequence::QPixmapSequence(int current, bool running, bool loop)
    : mCurrent(current), mRunning(running), mLoop(loop)
{
}

void QPixmapSequence::start(int frame, bool loop)
{
    if (frame < 0 || frame >= count())
        return;
    mRunning = true;
    mCurrent = frame;
    mLoop = loop;
}

void QPixmapSequence::stop(bool rewind)
{
    mRunning = false;
    mLoop = false;
    if (rewind)
        mCurrent = 0;
}

bool QPixmapSequence::step(int n)
{
    if (!mRunning)
        return true;
    if (n < 0)
        return false;
    mCurrent += n;
    // An overshoot is not carried over: with 4 frames, looping from frame 3 by 2 gives 0, not 1.
    // Without looping the running flag stays set on the last frame until stop().
    if (mCurrent >= count())
        mCurrent = mLoop ? 0 : count() - 1;
    return true;
}

const QPixmap* QPixmapSequence::frame(int index) const
{
    if (mFrames.isEmpty())
        return nullptr;
    index = std::min(index, count() - 1);
    // The clamp is needed because the constructor takes any current value, before there are
    // frames.
    if (index < 0)
        index = std::clamp(mCurrent, 0, count() - 1);
    return &mFrames.at(index);
}
