#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPainter>

// A PNG of the given size; with `frames` > 1 the frames (stacked vertically when
// `vertical`) are filled with colours (10 * i, 0, 0) so tests can tell them apart.
inline QByteArray testPng(int width, int height, int frames = 1, bool vertical = true,
                          QColor fill = QColor(0, 128, 255))
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(fill);
    if (frames > 1)
    {
        QPainter p(&image);
        for (int i = 0; i < frames; ++i)
        {
            const QColor c(10 * i + 5, 0, 0);
            if (vertical)
                p.fillRect(0, i * height / frames, width, height / frames, c);
            else
                p.fillRect(i * width / frames, 0, width / frames, height, c);
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}
