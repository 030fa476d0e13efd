#pragma once

#include <QPixmap>
#include <QVector>

// An animation's frames with a current frame, a running flag and a loop flag.
// The widget kit's own class of this name replaces this one when it lands
// (same operations); until then the tray icon carries it.
class QPixmapSequence
{
public:
    explicit QPixmapSequence(int current = 0, bool running = false, bool loop = false);

    void append(const QPixmap& pixmap) { mFrames.append(pixmap); }
    int count() const { return static_cast<int>(mFrames.size()); }
    bool isRunning() const { return mRunning; }
    bool isLooping() const { return mLoop; }
    int current() const { return mCurrent; }

    // Runs from `frame` (ignored outside 0..count-1).
    void start(int frame, bool loop);
    void stop(bool rewind);
    // Moves on n frames: past the end to frame 0 when looping, else to the
    // last. True and no change while stopped; false for a negative n.
    bool step(int n = 1);
    // The frame at `index` (clamped to the last); a negative index means the
    // current frame. Null when there are no frames.
    const QPixmap* frame(int index = -1) const;

private:
    QVector<QPixmap> mFrames;
    int mCurrent;
    bool mRunning;
    bool mLoop;
};
