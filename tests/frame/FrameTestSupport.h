/*
 * Builds a skin in memory and drives widgets with synthetic mouse events, so that frame tests need
 * neither skin files nor a real pointer. The colour functions serve both sides: makeTestSkin
 * paints with them, and a test can work out from the same part and state what a pixel should be.
 * The mouse helpers deliver events synchronously through sendEvent, while timers, deferred deletes
 * and other threads only get their turn in waitFor and settle.
 */
#pragma once

// Test skins and pointer helpers for the skinned frame's tests.

#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"

#include <QBuffer>
#include <QColor>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QSet>
#include <QString>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace frametest {

// The test skin: every border piece a flat colour of its own, two frames
// (active, inactive) stacked; every title button four frames stacked (normal,
// hover, pressed, inactive). The top-left corner's outer pixel is transparent,
// so the window mask has something to cut.
inline QColor activeColor(int part)
{
    // Each part gets its own red and blue: part 0 gives (40, 90, 200), part 7 gives (180, 90,
    // 130).
    return QColor(40 + 20 * part, 90, 200 - 10 * part);
}
inline QColor inactiveColor(int part)
{
    return QColor(150, 150 - 5 * part, 150);
}
inline QColor buttonColor(int part, int state)
{
    // Buttons are parts 8 to 11, so red runs from 30 to 120. Part 9 in state 2 gives (60, 120,
    // 180).
    return QColor(30 * (part - 7), 60 * state, 120 + 30 * state);
}

constexpr int kCornerW = 8;
constexpr int kTitleH = 28;
constexpr int kEdge = 4;
constexpr int kButtonW = 20;
constexpr int kButtonH = 16;

inline QByteArray png(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The size of one frame, not of the stacked image: the top row is 8 x 28, the sides 4 x 8 and the
// bottom row, by default, 8 x 4.
inline QSize partSize(int part)
{
    switch (part)
    {
    case QSkinCtrlV2::PartLeftTop:
    case QSkinCtrlV2::PartTop:
    case QSkinCtrlV2::PartRightTop:
        return QSize(kCornerW, kTitleH);
    case QSkinCtrlV2::PartRight:
    case QSkinCtrlV2::PartLeft:
        return QSize(kEdge, kCornerW);
    default:
        return QSize(kCornerW, kEdge);
    }
}

// `without` names parts the skin leaves out.
inline std::unique_ptr<QResourceManager> makeTestSkin(const QSet<int>& without = {})
{
    // Indexed by part number, so the order must match the part constants: 0 to 7 are border
    // pieces, 8 to 11 title buttons.
    static const char* ids[12] = {"frameLeftTop", "frameTop", "frameRightTop", "frameRight",
                                  "frameRightBottom", "frameBottom", "frameLeftBottom", "frameLeft",
                                  "winMinimize", "winMaximize", "winRestore", "winClose"};
    SkinXmlWriter writer;
    writer.setBackgroundColor(QColor(230, 235, 240));
    for (int part = 0; part < 12; ++part)
    {
        if (without.contains(part))
            continue;
        if (part < 8)
        {
            const QSize size = partSize(part);
            QImage image(size.width(), size.height() * 2, QImage::Format_ARGB32);
            QPainter p(&image);
            p.fillRect(QRect(QPoint(0, 0), size), activeColor(part));
            p.fillRect(QRect(QPoint(0, size.height()), size), inactiveColor(part));
            // The painter must let go of the image before its pixels are set directly and it is
            // encoded.
            p.end();
            if (part == QSkinCtrlV2::PartLeftTop)
            {
                image.setPixelColor(0, 0, Qt::transparent);
                // The inactive frame starts at row 28 and needs its own hole, or the corner would
                // be cut only while the window is active.
                image.setPixelColor(0, size.height(), Qt::transparent);
            }
            writer.addResource(QLatin1String(ids[part]), QStringLiteral("tIBR"), png(image), 1, 2);
        }
        else
        {
            QImage image(kButtonW, kButtonH * 4, QImage::Format_ARGB32);
            QPainter p(&image);
            for (int state = 0; state < 4; ++state)
                p.fillRect(QRect(0, kButtonH * state, kButtonW, kButtonH), buttonColor(part, state));
            p.end();
            writer.addResource(QLatin1String(ids[part]), QStringLiteral("tIBN"), png(image), 1, 4);
        }
    }
    return QResourceManager::fromXml(writer.toXml());
}

// Sends a mouse event to the widget as the window system would deliver it.
inline void sendMouse(QWidget* widget, QEvent::Type type, const QPoint& local,
                      Qt::MouseButton button = Qt::LeftButton, Qt::MouseButtons buttons = Qt::LeftButton,
                      Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // Derived from the local point, so that handlers reading either position agree.
    const QPointF global = widget->mapToGlobal(QPointF(local));
    QMouseEvent event(type, QPointF(local), global, button, buttons, modifiers);
    QCoreApplication::sendEvent(widget, &event);
}

// A move to a global point, with the buttons given held.
inline void moveTo(QWidget* widget, const QPoint& global, Qt::MouseButtons buttons = Qt::LeftButton)
{
    // Worked out afresh on each call, because an earlier move may have shifted or resized the
    // widget.
    const QPointF local = widget->mapFromGlobal(QPointF(global));
    QMouseEvent event(QEvent::MouseMove, local, QPointF(global), Qt::NoButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

inline void hover(QWidget* widget, const QPoint& local)
{
    sendMouse(widget, QEvent::MouseMove, local, Qt::NoButton, Qt::NoButton);
}

inline void click(QWidget* widget, const QPoint& local)
{
    hover(widget, local);
    sendMouse(widget, QEvent::MouseButtonPress, local);
    // On release the held buttons are those left after the event, hence none.
    sendMouse(widget, QEvent::MouseButtonRelease, local, Qt::LeftButton, Qt::NoButton);
}

// Press at `local`, drag the pointer by `delta` in `steps` moves, release.
inline void drag(QWidget* widget, const QPoint& local, const QPoint& delta, int steps = 1)
{
    hover(widget, local);
    // Fixed in global coordinates before the press, so the path stays the same when the widget
    // itself follows the pointer.
    const QPoint start = widget->mapToGlobal(local);
    sendMouse(widget, QEvent::MouseButtonPress, local);
    // Multiplying before dividing keeps the rounding from adding up: a delta of 10 in 3 steps
    // gives 3, 7 and 10, so the last move lands exactly on the target.
    for (int i = 1; i <= steps; ++i)
        moveTo(widget, start + delta * i / steps);
    const QPoint end = widget->mapFromGlobal(start + delta);
    sendMouse(widget, QEvent::MouseButtonRelease, end, Qt::LeftButton, Qt::NoButton);
}

// The condition is tested before any event is processed and then again on each round, so it should
// have no side effects. Objects may be deleted between two tests; watch them through a QPointer.
template <typename Condition>
bool waitFor(Condition condition, int ms = 10000)
{
    QDeadlineTimer deadline(ms);
    while (!condition())
    {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Objects closed from the test's own code are deleted here too.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Gives other threads time to run instead of spinning.
        QThread::msleep(2);
    }
    return true;
}

// Always uses up the whole time, which suits checks that something does not happen; waitFor is
// quicker when there is a condition to wait for.
inline void settle(int ms = 50)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(2);
    }
}

inline bool sameColor(const QColor& a, const QColor& b)
{
    // Alpha is left out of the comparison.
    return a.red() == b.red() && a.green() == b.green() && a.blue() == b.blue();
}

// A failing check evaluates both arguments a second time for the message.
#define EXPECT_COLOR(actual, expected)                                                           \
    EXPECT_TRUE(frametest::sameColor((actual), (expected)))                                      \
        << "got " << QColor(actual).name().toStdString() << " want "                              \
        << QColor(expected).name().toStdString()

// Does nothing unless the build defines VX_SCREENSHOT_DIR; a picture of the same name is
// overwritten.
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

} // namespace frametest
