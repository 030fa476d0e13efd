/*
 * Draws scroll bars and progress bar contents from skin images, greys disabled menu items, leaves
 * splitter handles undrawn and passes other drawing to the base style. One image manager serves
 * the whole process: the first style constructed with an archive at hand fills it, and each style
 * then fetches pointers to the images it needs. Those pointers may be null, so the two image
 * checks decide at drawing time whether skin drawing is possible. The manager is released when the
 * application object is destroyed.
 */
#include "velmar/Vemvox-QT/skin/QVemvoxStyle.h"

#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/skin/SkinFolders.h"

#include <QCoreApplication>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTransform>

#include <algorithm>
#include <memory>

namespace {

// The style's images, shared by every style object of the process and kept until
// the application object goes (pixmaps must not outlive it).
std::unique_ptr<QResourceManager>& styleResources()
{
    // Starts empty; callers get a reference, so the same call serves to test, fill or reset the
    // holder.
    static std::unique_ptr<QResourceManager> holder;
    return holder;
}

// Runs from the QCoreApplication destructor, before static destruction would get to the holder.
void releaseStyleResources()
{
    styleResources().reset();
}

void holdStyleResources(std::unique_ptr<QResourceManager> manager)
{
    // The flag keeps a second load, such as one through useResourcesForTesting, from registering
    // the routine again.
    static bool routineAdded = false;
    if (!routineAdded)
    {
        qAddPostRoutine(releaseStyleResources);
        routineAdded = true;
    }
    // Assigning destroys the manager held before, if there was one.
    styleResources() = std::move(manager);
}

// The caller owns the result; QProxyStyle takes it over in the constructor below. The factory
// returns null for a style it does not know, hence the second try with Fusion.
QStyle* windowsBase()
{
    QStyle* base = QStyleFactory::create(QStringLiteral("Windows"));
    return base ? base : QStyleFactory::create(QStringLiteral("Fusion"));
}

// Draws `image` into `target`, stretched along the bar's length only between its
// two ends, so rounded ends keep their shape at any length. Sizes are the
// image's logical ones: a 2x skin image is cut in its own pixels.
void drawStretched(QPainter* painter, const QRect& target, const QPixmap& image, bool vertical)
{
    if (image.isNull() || target.isEmpty())
        return;
    // The target is in logical units, but a pixmap's source rectangle is in its own pixels. A
    // 20-pixel-wide image of ratio 2 gives iw = 10, and piece() multiplies by 2 again when
    // cutting.
    const qreal d = image.devicePixelRatio();
    const int iw = qRound(image.width() / d);
    const int ih = qRound(image.height() / d);
    const auto piece = [d](int x, int y, int w, int h) { return QRectF(x * d, y * d, w * d, h * d); };
    if (vertical)
    {
        // Half the image at most, and half the target at most, so the two ends never overlap. A
        // 31-high image in a 100-high target gives end = 15, and its one middle row fills the 70
        // between. In a 20-high target end is 10, and each end shows just its outer 10 rows.
        const int end = std::min(ih / 2, target.height() / 2);
        painter->drawPixmap(QRectF(target.left(), target.top(), target.width(), end), image, piece(0, 0, iw, end));
        painter->drawPixmap(QRectF(target.left(), target.top() + end, target.width(), target.height() - 2 * end),
                            image, piece(0, end, iw, ih - 2 * end));
        // QRect::bottom() is the last row inside the rectangle, hence the + 1: with top 0, height
        // 100 and end 15 the lower end starts at 99 - 15 + 1 = 85.
        painter->drawPixmap(QRectF(target.left(), target.bottom() - end + 1, target.width(), end), image,
                            piece(0, ih - end, iw, end));
    }
    else
    {
        const int end = std::min(iw / 2, target.width() / 2);
        painter->drawPixmap(QRectF(target.left(), target.top(), end, target.height()), image, piece(0, 0, end, ih));
        painter->drawPixmap(QRectF(target.left() + end, target.top(), target.width() - 2 * end, target.height()),
                            image, piece(end, 0, iw - 2 * end, ih));
        painter->drawPixmap(QRectF(target.right() - end + 1, target.top(), end, target.height()), image,
                            piece(iw - end, 0, end, ih));
    }
}

// The images are drawn for vertical bars; a horizontal bar gets them turned a
// quarter (the up arrow points left, the down arrow right).
QPixmap turned(const QPixmap& image, bool horizontal, bool mirror)
{
    if (!horizontal)
        return image;
    QTransform t;
    t.rotate(mirror ? 90 : -90);
    QPixmap out = image.transformed(t);
    // Keeps a 2x image counted as 2x after turning; its logical size is worked out from this ratio
    // when it is drawn.
    out.setDevicePixelRatio(image.devicePixelRatio());
    return out;
}

// The text of menu items that cannot act.
const QColor kDisabledMenuText(128, 128, 128);

} // namespace

QVemvoxStyle::QVemvoxStyle() : QProxyStyle(windowsBase())
{
    setObjectName(QStringLiteral("Vemvox"));
    // A manager that is already there is reused, whether from an earlier style or from
    // useResourcesForTesting. If no archive was found the holder stays empty, and the next style
    // constructed searches again.
    if (!styleResources())
    {
        const QString path = findResourceFile(QString::fromLatin1(vxskin::kStyleArchive));
        if (!path.isEmpty())
            holdStyleResources(std::make_unique<QResourceManager>(path, QString::fromLatin1(vxskin::kStyleXml)));
    }
    QResourceManager* skin = styleResources().get();
    // The image pointers stay null here; scroll bars then go to the base style and progress
    // contents are left out.
    if (!skin)
        return;
    // The pointers are fetched only here, so test resources have to be loaded before the style
    // that is to show them is constructed.
    mScrollBarBackground = skin->pixmap(QStringLiteral("sb_bar_bg"));
    mScrollBarSlider = skin->pixmap(QStringLiteral("sb_bar"));
    mArrowDown = skin->pixmap(QStringLiteral("sb_arrow_down"));
    mArrowUp = skin->pixmap(QStringLiteral("sb_arrow_up"));
    mProgressBackground = skin->pixmap(QStringLiteral("progressBar_Small_Background"));
    mProgressChunk = skin->pixmap(QStringLiteral("progressBar_Small_determine"));
    mProgressChunkDisabled = skin->pixmap(QStringLiteral("progressBar_Small_determine_disabled"));
}

QVemvoxStyle::~QVemvoxStyle() = default;

void QVemvoxStyle::useResourcesForTesting(const QString& archivePath)
{
    holdStyleResources(std::make_unique<QResourceManager>(archivePath, QString::fromLatin1(vxskin::kStyleXml)));
}

// With the holder empty, the next style constructed looks for the program's own archive again.
void QVemvoxStyle::resetResourcesForTesting()
{
    styleResources().reset();
}

// All or nothing: one missing or empty image sends the whole scroll bar to the base style, so skin
// and base parts never mix.
bool QVemvoxStyle::hasScrollBarImages() const
{
    return mScrollBarBackground && mScrollBarSlider && mArrowUp && mArrowDown
           && !mScrollBarBackground->isNull() && !mScrollBarSlider->isNull() && !mArrowUp->isNull()
           && !mArrowDown->isNull();
}

// drawProgressContents dereferences all three pointers without testing them again, so it has to
// ask here first.
bool QVemvoxStyle::hasProgressImages() const
{
    return mProgressBackground && mProgressChunk && mProgressChunkDisabled;
}

void QVemvoxStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                 QPainter* painter, const QWidget* widget) const
{
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void QVemvoxStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                               const QWidget* widget) const
{
    switch (element)
    {
    case CE_Splitter:
        // Splitter handles stay invisible: the panes' own edges show the split.
        return;
    case CE_ProgressBarContents:
        drawProgressContents(option, painter, widget);
        return;
    case CE_MenuItem:
        if (!(option->state & State_Enabled))
        {
            // Menus are given one text colour for every state; an item that
            // cannot act must still look so.
            if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option))
            {
                // The option is const and belongs to the caller, so the colours and state are
                // changed in a copy.
                QStyleOptionMenuItem disabled(*item);
                const QColor text = item->palette.color(QPalette::Active, QPalette::Text);
                QColor grey = item->palette.color(QPalette::Disabled, QPalette::Text);
                // The palette's disabled colour is of use only if it differs from the active text
                // colours. When it equals one of them the item would look enabled, so the fixed
                // grey steps in.
                if (grey == text || grey == item->palette.color(QPalette::Active, QPalette::WindowText))
                    grey = kDisabledMenuText;
                // The item's current colour group is overwritten besides Disabled, and three text
                // roles in each, so the grey shows whichever of these the base style reads.
                for (QPalette::ColorGroup group : {QPalette::Disabled, item->palette.currentColorGroup()})
                    for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
                        disabled.palette.setColor(group, role, grey);
                // Nothing lights up under the pointer either.
                disabled.state &= ~State_Selected;
                QProxyStyle::drawControl(element, &disabled, painter, widget);
                return;
            }
        }
        // Enabled items come here unchanged, as does a disabled one whose option is not a menu
        // item option.
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    default:
        QProxyStyle::drawControl(element, option, painter, widget);
    }
}

void QVemvoxStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                      QPainter* painter, const QWidget* widget) const
{
    // This check is what allows drawScrollBar to dereference the four image pointers; it does not
    // test them itself.
    if (control == CC_ScrollBar && hasScrollBarImages())
        drawScrollBar(option, painter, widget);
    else
        QProxyStyle::drawComplexControl(control, option, painter, widget);
}

void QVemvoxStyle::drawScrollBar(const QStyleOptionComplex* option, QPainter* painter,
                                 const QWidget* widget) const
{
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (!bar)
        return;
    const bool horizontal = bar->orientation == Qt::Horizontal;
    const QRect r = bar->rect;

    // The early return above comes before save(), so each save() is matched by the restore() at
    // the end.
    painter->save();
    // The skin's 2x drawing on screens of a higher pixel ratio.
    const qreal ratio = skinPaintRatio(*painter);
    // The background covers the whole bar, so it goes first and the slider and arrows are painted
    // over it. The image is turned before stretching, which makes its long side match the
    // direction given to drawStretched.
    drawStretched(painter, r, turned(skinPixmapFor(*mScrollBarBackground, ratio), horizontal, false), !horizontal);

    // This class does not override subControlRect, so the positions come from the base style and
    // the images are fitted to them.
    const QRect slider = subControlRect(CC_ScrollBar, bar, SC_ScrollBarSlider, widget);
    // With maximum equal to minimum there is nothing to scroll and no slider is drawn.
    if ((bar->subControls & SC_ScrollBarSlider) && slider.isValid() && bar->maximum > bar->minimum)
        drawStretched(painter, slider, turned(skinPixmapFor(*mScrollBarSlider, ratio), horizontal, false), !horizontal);

    // One frame of a 4-frame strip: 0 normal, 2 pressed (frame 1 is the hover
    // look, frame 3 the disabled one).
    const auto arrowFrame = [&](const QPixmap& skinStrip, SubControl which) {
        // Frames are cut in the strip's own pixels: a 16x64 strip has 16x16 frames, and frame 2
        // starts at row 32.
        const QPixmap& strip = skinPixmapFor(skinStrip, ratio);
        const int fw = strip.width();
        const int fh = strip.height() / 4;
        int frame = 0;
        // The order matters: disabled wins over pressed, and pressed over hover, since a pressed
        // arrow usually has the pointer on it too.
        if (!(bar->state & State_Enabled))
            frame = 3;
        else if ((bar->activeSubControls & which) && (bar->state & State_Sunken))
            frame = 2;
        else if ((bar->activeSubControls & which) && (bar->state & State_MouseOver))
            frame = 1;
        QPixmap one = strip.copy(0, fh * frame, fw, fh);
        // Without the ratio a frame from a 2x strip would be drawn at twice its size.
        one.setDevicePixelRatio(strip.devicePixelRatio());
        return one;
    };
    const QRect sub = subControlRect(CC_ScrollBar, bar, SC_ScrollBarSubLine, widget);
    const QRect add = subControlRect(CC_ScrollBar, bar, SC_ScrollBarAddLine, widget);
    // Arrows are drawn at their own size from the corner, not stretched to the rectangle.
    if (sub.isValid())
        painter->drawPixmap(sub.topLeft(), turned(arrowFrame(*mArrowUp, SC_ScrollBarSubLine), horizontal, false));
    if (add.isValid())
        painter->drawPixmap(add.topLeft(), turned(arrowFrame(*mArrowDown, SC_ScrollBarAddLine), horizontal, false));
    painter->restore();
}

void QVemvoxStyle::drawProgressContents(const QStyleOption* option, QPainter* painter,
                                        const QWidget* /*widget*/) const
{
    if (!hasProgressImages())
        return;
    const auto* bar = qstyleoption_cast<const QStyleOptionProgressBar*>(option);
    if (!bar)
        return;
    // Leaves a one-pixel edge free on each side; a bar two pixels wide or high has no inside left
    // and draws nothing.
    const QRect inner = bar->rect.adjusted(1, 1, -1, -1);
    if (inner.isEmpty())
        return;
    painter->save();
    drawSkinPixmap(*painter, inner, *mProgressBackground);

    // Taken in 64 bits, because maximum minus minimum can exceed an int when the minimum is
    // negative.
    const qint64 total = static_cast<qint64>(bar->maximum) - bar->minimum;
    // Progress below the minimum counts as 0 and above the maximum as full. The inner max keeps
    // the upper bound from falling below the lower one, which std::clamp does not allow.
    const qint64 done = std::clamp<qint64>(static_cast<qint64>(bar->progress) - bar->minimum, 0, std::max<qint64>(total, 0));
    // No total (a busy bar) has no filled part.
    const int filled = total > 0 ? static_cast<int>(inner.width() * done / total) : 0;
    const QPixmap& chunk = (bar->state & State_Enabled) ? *mProgressChunk : *mProgressChunkDisabled;
    const int w = std::max(1, chunk.width());
    // Chunks stand two pixels apart, and a begun step counts as a whole chunk. With w = 8, 100
    // filled pixels give 109 / 10 = 10 chunks, 101 give 11, and 0 give none.
    const int chunks = (filled + w + 1) / (w + 2);
    int x = inner.left();
    for (int i = 0; i < chunks && x <= inner.right(); ++i)
    {
        int g = w;
        // The last chunk is narrowed to end at the inner edge: with w = 8, x = 91 and a right edge
        // of 97, it gets 7 pixels.
        if (x + g - 1 > inner.right())
            g = inner.right() - x + 1;
        drawSkinPixmap(*painter, QRect(x, inner.top(), g, inner.height()), chunk);
        x += w + 2;
    }
    painter->restore();
}

QStyle* createVemvoxStyle()
{
    return new QVemvoxStyle();
}
