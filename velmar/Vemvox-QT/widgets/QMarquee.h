#pragma once

#include "velmar/Vemvox-QT/widgets/QCustomDrawWidget.h"

#include <QColor>
#include <QPixmap>
#include <QRect>
#include <QStringList>
#include <QString>
#include <QVector>
#include <QWidget>

class QThreadTimer;

// One marquee entry: a text and, optionally, the link a click on it reports.
struct MarqueeItem
{
    QString text;
    QString link;
};

// A text band that shows a rotating list of items (or its caption when it has
// none) and moves the text on a timer: scrolling in from a side, bouncing,
// rolling up or down, or standing still. A click on an item with a link
// reports the link; the pointer over such an item pauses the motion.
//
// Keyboard: while an item has a link the band is reached by Tab (which pauses
// it too) and Space, Return or Enter report the link. Its accessible name is
// the text shown.
class QMarquee : public QWidget, public QCustomDrawWidget
{
    Q_OBJECT
public:
    enum RollMode
    {
        ScrollRight = 0,
        ScrollLeft = 1,
        BounceHorizontal = 2,
        RollUp = 3,
        RollDown = 4,
        BounceVertical = 5,
        Still = 6
    };
    enum AlignFlag
    {
        AlignLeftEdge = 0x1,
        AlignRightEdge = 0x2,
        AlignAtXOffset = 0x4,
        AlignTopEdge = 0x10,
        AlignBottomEdge = 0x20,
        AlignAtYOffset = 0x40
    };

    explicit QMarquee(QWidget* parent = nullptr, const char* name = nullptr,
                      Qt::WindowFlags flags = Qt::WindowFlags());
    ~QMarquee() override;

    void setRollMode(int mode);
    int rollMode() const { return mRollMode; }
    // 1 to 100 ms; other values change nothing.
    void setRollInterval(int ms);
    int rollInterval() const { return mRollInterval; }
    void addTextItems(const QVector<MarqueeItem>& items);
    void clearTextItems();
    const QVector<MarqueeItem>& textItems() const { return mItems; }
    int currentItem() const { return mCurrent; }
    void setCaption(const QString& caption);
    QString caption() const { return mCaption; }
    // A notice shown in place of the items and the caption, moving as they
    // do, until it is cleared (an empty text).
    void setNotice(const QString& text);
    QString notice() const { return mNotice; }
    // The text shown now: the notice, the current item's, or the caption
    // without items.
    QString shownText() const;
    // The current item's link; empty for plain text.
    QString currentLink() const;

    void setSteps(int horizontal, int vertical);
    void setShadow(bool shadow, const QColor& color = QColor(150, 150, 150));
    // Alignment flags for the still mode (AlignFlag bits).
    void setStillAlignment(int flags) { mAlignment = flags; update(); }
    // With it set, every paint emits onPaint before drawing.
    void setPaintSignal(bool on);
    // With it set, a lone text (a notice, the caption, or the only item) in
    // the scrolling modes comes to rest once it has been seen whole, and the
    // timer stops: a text that fits stops centred as it arrives, a wider one
    // passes through once and stops at its start on its way back in. A new
    // text sets it moving again. A band that repeats one text for ever costs
    // a repaint every step while the window shows it.
    void setRestsWhenAlone(bool on);
    // Whether a lone text has come to rest.
    bool isResting() const { return mFlags & RestingBit; }

    int xOffset() const { return mXOffset; }
    int yOffset() const { return mYOffset; }
    bool movingBack() const { return mFlags & BounceBit; }
    bool isRolling() const;
    // The lines the text is cut into for the vertical modes.
    QStringList lines() const;

    void draw(QPainter* painter, const QRect& rect) override;

public slots:
    // One step, unless the timer has been stopped meanwhile.
    void onRollTimer();
    // One step.
    void processMove();

signals:
    void onPaint(QPainter* painter);
    void onLinkClicked(const QString& link);
    void onMarqueeTextItemsChanged();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    enum FlagBits
    {
        BounceBit = 0x1,
        PaintSignalBit = 0x4,
        ShadowBit = 0x8,
        // Stopped because nothing of it could be seen; the next paint resumes.
        UnseenBit = 0x10,
        RestsWhenAloneBit = 0x20,
        RestingBit = 0x40,
        // The lone text too wide for the band has passed through once.
        PassedBit = 0x80
    };
    // Whether the timer is to run (not still, not resting).
    bool moves() const;
    // Where the lone text moving along x comes to rest; INT_MIN while it must
    // pass through first (or does not rest).
    int restingX(int textWidth) const;
    void comeToRest();

    // The shown text shaped and drawn once: its width, its lines for the
    // vertical modes, and a picture of it (shadow included) that each paint
    // only copies. Made again when the text, the width, the font, the colours
    // or the screen's pixel ratio change.
    struct Shaped
    {
        QString text;
        int width = -1; // the band's width the lines were cut for
        qreal pixelRatio = 0;
        int textWidth = 0;
        QStringList lines;
        QPixmap picture;
        QPoint origin; // where the picture's (0, 0) lies from the text's top left
    };
    const Shaped& shaped() const;
    void restyled();
    // Where the picture's top left lies in the band now.
    QPoint pictureAt(const Shaped& shaped) const;
    // The band's part the text's picture covers now.
    QRect textRect() const;

    // Start positions; a resting text stays at rest with `keepResting`,
    // otherwise it moves again.
    void layout(bool keepResting = false);
    void nextItem();
    void updateCursor();
    void startTimer();
    int lineCount() const;

    QThreadTimer* mRollTimer;
    int mRollInterval = 100;
    int mXOffset = 0;
    int mYOffset = 0;
    int mRollMode = Still;
    int mHStep = 1;
    int mVStep = 3;
    QColor mShadowColor{150, 150, 150};
    int mAlignment = AlignLeftEdge;
    QVector<MarqueeItem> mItems;
    int mCurrent = 0;
    unsigned mFlags = 0;
    QString mCaption;
    QString mNotice;
    mutable Shaped mShaped;
    mutable bool mStyleChanged = true;
};
