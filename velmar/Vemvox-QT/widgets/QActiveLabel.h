#pragma once

#include "velmar/Vemvox-QT/widgets/QCustomDrawWidget.h"

#include <QColor>
#include <QLabel>

#include <optional>

// A label that behaves like a link: it reports clicks, the pointer entering and
// leaving, and can keep itself within its parent's width by eliding its text
// (telling when it starts and stops doing so) or wrap its text at a width.
// Given a pixmap it shows it as a plain QLabel does.
//
// Keyboard: reached by Tab; Space, Return and Enter click it. Its accessible
// role is a link (a menu button for QActiveButtonLabel) named by its text.
//
// setText, setPixmap, setFont and adjustSize hide QLabel's (which are not
// virtual): call them through a QActiveLabel pointer or as slots.
class QActiveLabel : public QLabel, public QCustomDrawWidget
{
    Q_OBJECT
public:
    explicit QActiveLabel(QWidget* parent = nullptr, const char* name = nullptr,
                          Qt::WindowFlags flags = Qt::WindowFlags());
    ~QActiveLabel() override;

    void setAutoTrunc(bool autoTrunc);
    bool autoTrunc() const { return mAutoTrunc; }
    void setUnderline(bool underline);
    // Pixels; a positive width wraps the text at word (or wide-character)
    // boundaries, 0 or less turns wrapping off.
    void setWrapWidth(int pixels);
    int wrapWidth() const { return mWrapWidth; }
    // Whether the label sizes itself to its text (on by default).
    void setAutoResize(bool on) { mAutoResize = on; }
    bool autoResize() const { return mAutoResize; }
    // Keeps the underline setting of the current font.
    void setFont(const QFont& font);

    // The text drawn now: the elided text while the full text does not fit.
    QString shownText() const;
    bool isTruncated() const { return mElidedText.has_value(); }
    bool textMode() const { return mTextMode; }

    void draw(QPainter* painter, const QRect& rect) override;

public slots:
    virtual void adjustSize();
    void setText(const QString& text);
    void setPixmap(const QPixmap& pixmap);
    virtual void languageChange();
    // Clicks the label as a keyboard press or an assistive tool does.
    void doPress();

signals:
    void clicked();
    void entered();
    void left();
    void aboutToTrunc();
    void aboutToUnTrunc();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void drawFocus(QPainter* painter, const QRect& rect);
    // Elides the text for width w, or drops the elided text when it fits.
    void checkElision(int w);

    bool mAutoTrunc = false;
    std::optional<QString> mElidedText;
    int mWrapWidth = 0;
    bool mTextMode = true;
    bool mAutoResize = true;
};

// The status selector of the main window: a label drawn as a drop-down button,
// with a secondary text in its own colour after the text and an arrow.
class QActiveButtonLabel : public QActiveLabel
{
    Q_OBJECT
public:
    QActiveButtonLabel(QWidget* parent = nullptr, const char* name = nullptr,
                       Qt::WindowFlags flags = Qt::WindowFlags(), bool bold = false);

    void setSubText(const QString& text);
    QString subText() const { return mSubText; }
    void setSubTextColor(const QColor& color);
    bool isHovered() const { return mHover; }
    bool isPressed() const { return mPressed; }

    void draw(QPainter* painter, const QRect& rect) override;

public slots:
    void adjustSize() override;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool mHover = false;
    bool mPressed = false;
    QString mSubText;
    QColor mSubTextColor;
    bool mBold;
};
