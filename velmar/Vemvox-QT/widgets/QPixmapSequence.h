#pragma once

#include <QPixmap>

#include <memory>
#include <vector>

// The frames of an animation (the tray icon's, the main window's) with a
// current frame that steps forward, stopping at the last frame or looping.
class QPixmapSequence
{
public:
    QPixmapSequence(int current = 0, bool running = false, bool loop = false);
    ~QPixmapSequence();

    // Stores a copy at the end. Room grows by doubling up to 266 slots, then by 32.
    void append(const QPixmap& pixmap);
    int count() const { return mCount; }
    // Slots reserved.
    int size() const { return int(mFrames.size()); }

    // Runs from `frame` (0..count-1; other values are ignored).
    void start(int frame, bool loop);
    void stop(bool rewind);
    // Moves n frames on. True unless n is negative; while stopped nothing moves.
    bool step(int n);
    // The frame at the index, clamped to the last one; a negative index is the
    // current frame. Null when there are no frames.
    const QPixmap* frame(int index = -1) const;

    int current() const { return mCurrent; }
    bool isRunning() const { return mRunning; }
    bool isLooping() const { return mLoop; }

private:
    std::vector<std::unique_ptr<QPixmap>> mFrames;
    int mCount = 0;
    int mCurrent;
    bool mRunning;
    bool mLoop;
};
