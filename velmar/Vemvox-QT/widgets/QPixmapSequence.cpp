/*
 * Keeps its own copies of animation frames in slots that may outnumber them, so playback and
 * lookup are bounded by mCount and not by the vector's size.
 */
#include "velmar/Vemvox-QT/widgets/QPixmapSequence.h"

QPixmapSequence::QPixmapSequence(int current, bool running, bool loop)
    : mCurrent(current), mRunning(running), mLoop(loop)
{
    mFrames.resize(1);
}

QPixmapSequence::~QPixmapSequence() = default;

void QPixmapSequence::append(const QPixmap& pixmap)
{
    if (mCount >= int(mFrames.size()))
    {
        const int room = int(mFrames.size());
        // Starting from one slot, the room goes 1, 2, 4 and so on to 256, then 512, then 544.
        mFrames.resize(room < 266 ? room * 2 : room + 32);
    }
    mFrames[mCount++] = std::make_unique<QPixmap>(pixmap);
}

void QPixmapSequence::start(int frame, bool loop)
{
    if (frame < 0 || frame >= mCount)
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
    // Overshoot is not carried over: with 10 frames, 8 plus 5 gives 0 when looping and 9
    // otherwise.
    if (mCurrent >= mCount)
        mCurrent = mLoop ? 0 : qMax(0, mCount - 1);
    return true;
}

const QPixmap* QPixmapSequence::frame(int index) const
{
    if (mCount == 0)
        return nullptr;
    if (index > mCount - 1)
        index = mCount - 1;
    if (index < 0)
        index = mCurrent;
    // mCurrent may still hold an unchecked value from the constructor, so it needs its own range
    // check.
    if (index < 0 || index >= mCount)
        return nullptr;
    return mFrames[index].get();
}
