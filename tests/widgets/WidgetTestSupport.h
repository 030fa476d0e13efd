#pragma once

#include <QColor>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <cctype>
#include <string>

// Test pictures and probes for the widget tests. Rendering goes through
// QWidget::grab on the offscreen platform; each test can keep its picture in
// the screenshot folder to be looked at.

// The colour of frame i of a test strip.
inline QColor frameColor(int i)
{
    return QColor(20 * i + 15, 100, 200 - 20 * i);
}

// A strip of `frames` frames of w x h, stacked (vertical) or side by side.
inline QPixmap stripPixmap(int w, int h, int frames, bool vertical)
{
    QImage image(vertical ? w : w * frames, vertical ? h * frames : h, QImage::Format_ARGB32);
    QPainter p(&image);
    for (int i = 0; i < frames; ++i)
        p.fillRect(vertical ? QRect(0, i * h, w, h) : QRect(i * w, 0, w, h), frameColor(i));
    p.end();
    return QPixmap::fromImage(image);
}

inline QPixmap solidPixmap(int w, int h, const QColor& color)
{
    QPixmap p(w, h);
    p.fill(color);
    return p;
}

inline QImage render(QWidget* widget)
{
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

inline QColor pixel(const QImage& image, int x, int y)
{
    return image.pixelColor(x, y);
}

inline bool sameColor(const QColor& a, const QColor& b)
{
    return a.red() == b.red() && a.green() == b.green() && a.blue() == b.blue();
}

#define EXPECT_COLOR(actual, expected)                                                           \
    EXPECT_TRUE(sameColor((actual), (expected)))                                                 \
        << "got " << (actual).name().toStdString() << " want " << QColor(expected).name().toStdString()

// Keeps the picture for a person to look at.
inline void keepShot(const QImage& image, const QString& name)
{
#ifdef VX_SCREENSHOT_DIR
    QDir().mkpath(QStringLiteral(VX_SCREENSHOT_DIR));
    image.save(QStringLiteral(VX_SCREENSHOT_DIR "/") + name + QStringLiteral(".png"));
#else
    Q_UNUSED(image);
    Q_UNUSED(name);
#endif
}

// Whether any pixel of the rectangle differs from the colour.
inline bool anyOtherThan(const QImage& image, const QRect& r, const QColor& color)
{
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (!sameColor(image.pixelColor(x, y), color))
                return true;
    return false;
}

// Waits, running the event loop, until the condition holds; false after
// `ms` milliseconds. (QTRY_* report to QtTest, which GoogleTest does not see.)
template <typename Condition>
bool waitFor(Condition condition, int ms = 10000)
{
    QDeadlineTimer deadline(ms);
    while (!condition())
    {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// A test name from a case's description (letters and digits kept, the rest "_").
inline std::string caseName(const char* what)
{
    std::string name;
    for (const char* c = what; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}
