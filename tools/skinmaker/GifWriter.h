#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>

// Writes a looping GIF animation (for the skins' movies). Frames are flattened
// onto `background` and share one palette of at most 256 colours.
QByteArray writeGifAnimation(const QList<QImage>& frames, int delayMs, const QColor& background);
