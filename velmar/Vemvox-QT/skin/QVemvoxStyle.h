#pragma once

#include <QProxyStyle>

class QPixmap;
class QResourceManager;

// The program's widget style: Qt's "Windows" style with three changes. Scroll
// bars and the contents of progress bars are drawn from skin images (the archive
// "style/vemvoxstyle.dir", loaded once per process), and splitter handles are not
// drawn at all. Without the archive scroll bars look as in the Windows style and
// progress bars show no contents.
//
// Images (tIMG): "sb_bar_bg", "sb_bar", "sb_arrow_up" and "sb_arrow_down" (4
// frames stacked vertically: normal, hover, pressed, disabled),
// "progressBar_Small_Background", "progressBar_Small_determine",
// "progressBar_Small_determine_disabled".
class QVemvoxStyle : public QProxyStyle
{
    Q_OBJECT

public:
    QVemvoxStyle();
    ~QVemvoxStyle() override;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget = nullptr) const override;

    virtual void drawScrollBar(const QStyleOptionComplex* option, QPainter* painter,
                               const QWidget* widget) const;
    virtual void drawProgressContents(const QStyleOption* option, QPainter* painter,
                                      const QWidget* widget) const;

    // The images in use (null when the archive lacks one; tests).
    bool hasScrollBarImages() const;
    bool hasProgressImages() const;

    // Loads the style's images from a given archive, replacing the shared ones
    // (tests; the program finds the archive itself).
    static void useResourcesForTesting(const QString& archivePath);
    static void resetResourcesForTesting();

private:
    const QPixmap* mScrollBarBackground = nullptr;
    const QPixmap* mScrollBarSlider = nullptr;
    const QPixmap* mArrowDown = nullptr;
    const QPixmap* mArrowUp = nullptr;
    const QPixmap* mProgressBackground = nullptr;
    const QPixmap* mProgressChunk = nullptr;
    const QPixmap* mProgressChunkDisabled = nullptr;
};

// A new style object, owned by the caller (or by Qt once installed as a style).
QStyle* createVemvoxStyle();
