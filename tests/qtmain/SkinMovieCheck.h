#pragma once

// A skin animation in a label is the skin's own frame at the screen's density,
// pixel for pixel (its 2x drawing where the label is painted at a ratio above 1).

#include "velmar/Vemvox-QT/shell/HiDpiPictures.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"

#include <QImage>
#include <QLabel>
#include <QMovie>
#include <QStyle>

#include <gtest/gtest.h>

// Holds the label's animation at the frame it is at, compares what the label
// shows where its alignment puts the frame with that frame of the animation
// `id` of the application skin in `appresFolder`, and lets it run on. Returns
// the skin's frame (null when it could not be had).
inline QImage expectLabelShowsSkinFrame(QLabel* label, const QString& appresFolder, const QString& id)
{
    QMovie* movie = label->movie();
    if (!movie)
    {
        ADD_FAILURE() << "the label shows no animation";
        return QImage();
    }
    EXPECT_EQ(movie->state(), QMovie::Running);
    movie->setPaused(true);
    const int n = movie->currentFrameNumber();
    const qreal ratio = label->devicePixelRatioF();
    QResourceManager app(appresFolder, QStringLiteral("appres.xml"));
    QMovie* one = app.movie(id);
    QMovie* drawn = one && ratio > 1 ? skinMovieFor(one, ratio) : one;
    bool reached = drawn != nullptr;
    for (int f = 0; reached && f <= n; ++f)
        reached = drawn->jumpToFrame(f);
    if (!reached)
    {
        ADD_FAILURE() << "frame " << n << " of " << id.toStdString() << " not in the skin at ratio " << ratio;
        movie->setPaused(false);
        return QImage();
    }
    const QImage frame = drawn->currentImage().convertToFormat(QImage::Format_RGB32);
    const QRect logical = QStyle::alignedRect(label->layoutDirection(), label->alignment(), frame.size() / ratio,
                                              label->contentsRect());
    const QImage shown = label->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QPoint at = logical.topLeft() * ratio;
    if (!shown.rect().contains(QRect(at, frame.size())))
    {
        ADD_FAILURE() << "the frame does not fit the label's picture";
        movie->setPaused(false);
        return frame;
    }
    int differing = 0;
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x)
            differing += shown.pixel(at.x() + x, at.y() + y) != frame.pixel(x, y);
    EXPECT_EQ(differing, 0) << "frame " << n;
    movie->setPaused(false);
    return frame;
}
