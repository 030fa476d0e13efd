/*
 * Replaces the desktop's window frame with one built from skin pictures and runs it. loadParts()
 * fetches the pieces, layoutFrame() places them, and renderBuffer() paints them into mBuffer, from
 * which the window's shape is cut when mMaskDirty is set. For a plain window the mouse, paint and
 * state events arrive through eventFilter(); for a QSkinFormV2 that filter only watches for
 * resizes while docked. hitTestFrame() picks the resize mode before a press, and dragMove() then
 * moves, docks or resizes by it. mMinimized, mMaximized and mNormalGeometry are the frame's own
 * record of the window state, since maximising here is a plain change of geometry.
 */
#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"

#include "velmar/Vemvox-QT/frame/QSkinFormV2.h"
#include "velmar/Vemvox-QT/shell/PaintUtils.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/QPixmapData.h"

#include <QBackingStore>
#include <QBitmap>
#include <QCursor>
#include <QGuiApplication>
#include <QHideEvent>
#include <QIcon>
#include <QImage>
#include <QLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimerEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

namespace {

QList<QSkinCtrlV2*>& controllerList()
{
    static QList<QSkinCtrlV2*> list;
    return list;
}

// Indexed by part number, so the order must match the Part values. loadParts() asks the skin for
// the first eight as border images and for the last four as button images.
constexpr const char* kPartIds[12] = {"frameLeftTop", "frameTop",       "frameRightTop", "frameRight",
                                      "frameRightBottom", "frameBottom", "frameLeftBottom", "frameLeft",
                                      "winMinimize",  "winMaximize",    "winRestore",    "winClose"};

// The four edges are repeated along their length to fit the window; corners and buttons are drawn
// as single frames.
bool isTiledPart(int index)
{
    return index == QSkinCtrlV2::PartTop || index == QSkinCtrlV2::PartRight
           || index == QSkinCtrlV2::PartBottom || index == QSkinCtrlV2::PartLeft;
}

// Windows can place themselves everywhere but on Wayland, where docking to a
// partner cannot work and moves always go to the compositor.
bool windowsCanPlaceThemselves()
{
    // The prefix test also covers platform names with a suffix, such as wayland-egl.
    return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

Qt::Edges edgesOfMode(int mode)
{
    switch (mode)
    {
    case QSkinCtrlV2::PartLeftTop:
        return Qt::TopEdge | Qt::LeftEdge;
    case QSkinCtrlV2::PartTop:
        return Qt::TopEdge;
    case QSkinCtrlV2::PartRightTop:
        return Qt::TopEdge | Qt::RightEdge;
    case QSkinCtrlV2::PartRight:
        return Qt::RightEdge;
    case QSkinCtrlV2::PartRightBottom:
        return Qt::BottomEdge | Qt::RightEdge;
    case QSkinCtrlV2::PartBottom:
        return Qt::BottomEdge;
    case QSkinCtrlV2::PartLeftBottom:
        return Qt::BottomEdge | Qt::LeftEdge;
    // PartLeft ends up here too, along with any value that is no frame part.
    default:
        return Qt::LeftEdge;
    }
}

// Tells when a widget's native window stops being exposed. It follows the
// widget to its window handle, made when the widget is first shown.
class ExposureWatch : public QObject
{
public:
    ExposureWatch(QObject* parent, std::function<void()> hidden) : QObject(parent), mHidden(std::move(hidden)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show || event->type() == QEvent::WinIdChange)
        {
            // The handle may not exist until the widget is shown and can be replaced later, so
            // both events attach the filter. Installing the same filter twice on an object does
            // not make it run twice.
            if (auto* w = qobject_cast<QWidget*>(watched); w && w->windowHandle())
                w->windowHandle()->installEventFilter(this);
        }
        else if (event->type() == QEvent::Expose)
        {
            // Expose events come for showing as well as for hiding; only a window that is no
            // longer exposed counts.
            if (auto* w = qobject_cast<QWindow*>(watched); w && !w->isExposed())
                mHidden();
        }
        return false;
    }

private:
    std::function<void()> mHidden;
};

} // namespace

// The order matters: the pieces are loaded before they are laid out, the content is placed from
// that layout, and the title buttons are set last because placing them needs the loaded pictures
// and the right top corner's position.
QSkinCtrlV2::QSkinCtrlV2(QWidget* window, QPanel* contentPanel, QResourceManager* skin, int frameStyle,
                         QWidget* dockPartner)
    : mWindow(window), mContent(contentPanel), mSkin(skin), mPartner(dockPartner)
{
    Q_ASSERT(window && contentPanel);
    mForm = qobject_cast<QSkinFormV2*>(window);
    mIsForm = mForm != nullptr;
    for (QSkinData& part : mParts)
    {
        part.mX = 0;
        part.mY = 0;
        part.mWidth = -1;
        part.mHeight = -1;
    }
    controllerList().append(this);

    // No frame of the desktop's: this one replaces it.
    if (!(window->windowFlags() & Qt::FramelessWindowHint))
    {
        // Changing the window flags hides a visible window, so it has to be shown again.
        const bool shown = window->isVisible();
        window->setWindowFlags(window->windowFlags() | Qt::FramelessWindowHint);
        if (shown)
            window->show();
    }
    // The frame picture covers the whole window, so Qt need not clear the background first. Mouse
    // tracking brings the moves without a button that hover and the resize cursors depend on.
    window->setAttribute(Qt::WA_OpaquePaintEvent);
    window->setAttribute(Qt::WA_NoSystemBackground);
    window->setMouseTracking(true);

    loadParts();
    layoutFrame(window->width(), window->height());
    placeContent();
    // A window put away (unmapped, minimised) gives its frame picture back
    // (its size in pixels, often the largest picture the program holds), and
    // the pixels Qt keeps of the whole window to draw into (on X11 shared
    // memory of the same size, which the X server holds as well); the first
    // paint once it is shown again makes both anew.
    auto* exposure = new ExposureWatch(this, [this] {
        mBuffer = QPixmap();
        // Only a window's own: a child's would be its window's, still shown.
        if (QBackingStore* store = mWindow->isWindow() ? mWindow->backingStore() : nullptr)
            store->resize(QSize(0, 0));
    });
    // The controller's own filter, installed later, runs before this one. It lets Show and
    // WinIdChange pass, which this one needs to find the native window.
    window->installEventFilter(exposure);
    if (window->windowHandle())
        window->windowHandle()->installEventFilter(exposure);

    if (!mIsForm)
    {
        window->installEventFilter(this);
        // The dialog's content goes inside the frame: its layout with the widgets
        // it manages, then every other child at the same position.
        if (QLayout* layout = window->layout())
            contentPanel->setLayout(layout);
        const QObjectList children = window->children();
        // setParent() changes the window's child list, so the loop runs over a copy.
        for (QObject* object : children)
        {
            auto* child = qobject_cast<QWidget*>(object);
            if (!child || child == contentPanel || child->isWindow())
                continue;
            // setParent() hides the child and can lose its position, so both are noted first.
            // isHidden() is asked rather than isVisible(), which is false for every child of a
            // window not yet shown.
            const QPoint at = child->pos();
            const bool hidden = child->isHidden();
            child->setParent(contentPanel);
            child->move(at);
            if (!hidden)
                child->show();
        }
    }
    if (mPartner)
        connect(mPartner, &QObject::destroyed, this, &QSkinCtrlV2::onPartnerDestroyed);
    setFrameStyle(frameStyle);
    watchScreens();
}

QSkinCtrlV2::~QSkinCtrlV2()
{
    stopTimer(mMenuTimer);
    stopTimer(mCursorTimer);
    undock();
    // A form has this filter only while docked, and undock() above has removed it.
    if (!mIsForm && mWindow)
        mWindow->removeEventFilter(this);
    controllerList().removeAll(this);
    // The menu is a child of the window and would outlive the controller that carries out its
    // commands.
    delete mSystemMenu;
}

const QList<QSkinCtrlV2*>& QSkinCtrlV2::controllers()
{
    return controllerList();
}

QSkinCtrlV2* QSkinCtrlV2::controllerOf(const QWidget* window)
{
    const QList<QSkinCtrlV2*>& list = controllerList();
    // Searched from the newest, so while a window is handed from one controller to the next the
    // later one is found.
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if ((*it)->mWindow == window)
            return *it;
    return nullptr;
}

// An id of -1 means no timer runs. Resetting it makes repeated calls harmless and lets the code
// that starts a timer see that none is active.
void QSkinCtrlV2::stopTimer(int& id)
{
    if (id != -1)
    {
        killTimer(id);
        id = -1;
    }
}

// ---------------------------------------------------------------------------
// Parts and layout

void QSkinCtrlV2::loadParts()
{
    for (int i = 0; i < PartSlots; ++i)
    {
        QResourcePixmap* resource = nullptr;
        // Slots from 12 on have no picture of their own and keep the size -1.
        if (mSkin && i < 12)
            resource = i < 8 ? mSkin->borderImage(QLatin1String(kPartIds[i]))
                             : mSkin->buttonImage(QLatin1String(kPartIds[i]));
        QSkinData& part = mParts[i];
        // A part the skin lacks is an empty part of size 0: the frame still works,
        // without that piece.
        if (resource)
        {
            mDrawers[i] = std::make_unique<QPixmapData>(resource->pixmap(), resource->orientation(),
                                                        resource->imageCount());
            part.mWidth = mDrawers[i]->frameWidth();
            part.mHeight = mDrawers[i]->frameHeight();
        }
        else
        {
            // An empty drawer is put in rather than none, so the painting code can call every
            // drawer without a test.
            mDrawers[i] = std::make_unique<QPixmapData>(nullptr, 0, 1);
            part.mWidth = i < 12 ? 0 : -1;
            part.mHeight = i < 12 ? 0 : -1;
        }
        part.mDrawMode = isTiledPart(i) ? QSkinData::DrawTiled : QSkinData::DrawFrame;
    }
    // An invalid size matches no window, so if no one lays the frame out before then, the next
    // resize or paint does.
    mLayoutSize = QSize();
}

void QSkinCtrlV2::layoutFrame(int width, int height)
{
    // The frame's own sizes of the pieces (the layout overwrites the tiled ones).
    auto w = [this](int i) { return mDrawers[i] ? mDrawers[i]->frameWidth() : 0; };
    auto h = [this](int i) { return mDrawers[i] ? mDrawers[i]->frameHeight() : 0; };
    // One pixel in at the left, the top and the bottom, none at the right.
    const int L = 1;
    const int T = 1;
    const int R = width - 1;
    // R and B are the last column and row used. For a window of 300 x 200 they are 299 and 198, so
    // the frame takes columns 1 to 299 and rows 1 to 198. With corners 20 wide the top edge gets
    // 299 - 20 - 20 = 259 columns.
    const int B = height - 2;
    auto set = [this](int i, int x, int y, int pw, int ph) {
        QSkinData& part = mParts[i];
        part.mX = x;
        part.mY = y;
        // In a window smaller than its corners the edges come out negative; they are made empty
        // instead.
        part.mWidth = std::max(0, pw);
        part.mHeight = std::max(0, ph);
    };
    set(PartLeftTop, L, T, w(0), h(0));
    set(PartTop, L + w(0), T, (R - L + 1) - w(0) - w(2), h(1));
    set(PartRightTop, R - w(2) + 1, T, w(2), h(2));
    set(PartRight, R - w(3) + 1, T + h(2), w(3), (B - T + 1) - h(2) - h(4));
    set(PartRightBottom, R - w(4) + 1, B - h(4) + 1, w(4), h(4));
    set(PartBottom, L + w(6), B - h(5) + 1, (R - L + 1) - w(6) - w(4), h(5));
    set(PartLeftBottom, L, B - h(6) + 1, w(6), h(6));
    // The left edge takes the right edge's place and height.
    set(PartLeft, L, T + h(2), w(7), (B - T + 1) - h(2) - h(4));
    // Recorded so that a later resize or paint can tell whether the layout still fits. The buttons
    // come after it because they hang on the right top corner's new position.
    mLayoutSize = QSize(width, height);
    layoutButtons();
}

// Buttons are packed leftwards from the right top corner, with one pixel between neighbours and
// none before the first. With the corner at x = 280 and buttons 20 wide, close goes to 260,
// maximise to 239 and minimise to 218. A hidden button leaves no gap, so a change of the shown
// buttons needs this run again.
void QSkinCtrlV2::layoutButtons()
{
    auto fw = [this](int i) { return mDrawers[i] ? mDrawers[i]->frameWidth() : 0; };
    const int y = ((mDrawers[PartRightTop] ? mDrawers[PartRightTop]->frameHeight() : 0)
                   - (mDrawers[PartClose] ? mDrawers[PartClose]->frameHeight() : 0))
                  / 2;
    const int edge = mParts[PartRightTop].mX;
    int right = edge;
    auto gap = [&] { return right < edge ? 1 : 0; };
    if (mShowClose)
    {
        right -= fw(PartClose);
        mParts[PartClose].mX = right;
        mParts[PartClose].mY = y;
    }
    if (mShowMaximize && !mFixedFrame)
    {
        right -= gap() + fw(PartRestore);
        // The two share one place, measured by the restore button's width, and just one of them is
        // painted at a time.
        for (int i : {PartMaximize, PartRestore})
        {
            mParts[i].mX = right;
            mParts[i].mY = y;
        }
    }
    if (mShowMinimize)
    {
        right -= gap() + fw(PartMinimize);
        mParts[PartMinimize].mX = right;
        mParts[PartMinimize].mY = y;
    }
}

QRect QSkinCtrlV2::partRect(int index) const
{
    if (index < 0 || index >= 12)
        return QRect();
    // layoutButtons() sets only the position of a button, so its size comes from the picture. A
    // hidden button gives an empty rectangle, which no point hits and the caption ignores.
    if (index >= PartMinimize)
    {
        const bool shown = index == PartClose      ? mShowClose
                           : index == PartMinimize ? mShowMinimize
                                                   : mShowMaximize && !mFixedFrame;
        if (!shown || !mDrawers[index])
            return QRect();
        // The maximise button is tested with the restore button's place and size.
        const int sizeOf = index == PartMaximize ? PartRestore : index;
        return QRect(mParts[index].mX, mParts[index].mY, mDrawers[sizeOf]->frameWidth(),
                     mDrawers[index]->frameHeight());
    }
    const QSkinData& part = mParts[index];
    return QRect(part.mX, part.mY, part.mWidth, part.mHeight);
}

// The content fills the space between the inner sides of the four edges. For a 300 x 200 window
// with sides 4 wide, a top of 24 and a bottom of 4, it starts at 5,25 and measures 291 x 170.
QRect QSkinCtrlV2::contentRect() const
{
    const QRect left = partRect(PartLeft);
    const QRect top = partRect(PartTop);
    const QRect right = partRect(PartRight);
    const QRect bottom = partRect(PartBottom);
    const int x = left.x() + left.width();
    const int y = top.y() + top.height();
    return QRect(x, y, std::max(0, right.x() - x), std::max(0, bottom.y() - y));
}

// With the same pictures the extent is 4 + 4 + 1 = 9 by 24 + 4 + 2 = 30, and 291 x 170 plus 9 x 30
// gives back the 300 x 200 window.
QSize QSkinCtrlV2::frameExtent() const
{
    auto fw = [this](int i) { return mDrawers[i] ? mDrawers[i]->frameWidth() : 0; };
    auto fh = [this](int i) { return mDrawers[i] ? mDrawers[i]->frameHeight() : 0; };
    // The content starts one pixel in at the left and ends two above the bottom
    // (the row the frame leaves out, and the bottom edge's first row): with
    // those counted, a window of content size + extent shows exactly its content.
    return QSize(fw(PartLeft) + fw(PartRight) + 1, fh(PartTop) + fh(PartBottom) + 2);
}

void QSkinCtrlV2::placeContent()
{
    if (!mContent)
        return;
    const QRect r = contentRect();
    // This also runs at the end of every paint, so a panel already in place is left alone.
    if (mContent->geometry() != r)
        mContent->setGeometry(r);
}

// Only pictures, layout and content place are renewed here. The new look and the new window shape
// come with the next paint, and the dirty flag is needed because the size may not have changed.
void QSkinCtrlV2::reloadSkin()
{
    mMaskDirty = true;
    loadParts();
    layoutFrame(mWindow->width(), mWindow->height());
    placeContent();
}

void QSkinCtrlV2::layoutContent()
{
    if (mContent)
        mContent->doLayout();
}

// The mask is cut for one size, so it is marked for renewal whenever the layout changes.
void QSkinCtrlV2::windowResized()
{
    if (mLayoutSize != mWindow->size())
    {
        layoutFrame(mWindow->width(), mWindow->height());
        mMaskDirty = true;
    }
    placeContent();
}

void QSkinCtrlV2::setTitleButtons(bool minimize, bool maximize, bool close)
{
    mShowMinimize = minimize;
    mShowMaximize = maximize;
    mShowClose = close;
    // Showing or hiding one button shifts the others, so they are placed again before the repaint.
    layoutButtons();
    updateFrame();
}

// This overwrites the shown buttons, so a different choice by setTitleButtons() has to follow it.
void QSkinCtrlV2::setFrameStyle(int style)
{
    mFrameStyle = style;
    if (style == DialogFrame)
        setTitleButtons(false, false, true);
    else
        setTitleButtons(true, true, true);
}

// A fixed frame loses its maximise button in layout, hit test and painting alike, and maximize()
// refuses as well.
void QSkinCtrlV2::setFixedFrame(bool fixed)
{
    mFixedFrame = fixed;
    layoutButtons();
    updateFrame();
}

void QSkinCtrlV2::setActiveLook(bool active)
{
    for (int i = 0; i < 15; ++i)
        mParts[i].mEnabled = active;
    updateFrame();
}

// The style is copied directly because setFrameStyle() would reset the buttons, and mFixedFrame is
// copied before setTitleButtons() because the button layout reads it. The docking connections and
// filters belong to the previous controller, so docking is found anew from where the windows
// stand.
void QSkinCtrlV2::takeStateFrom(const QSkinCtrlV2& previous)
{
    mMinimized = previous.mMinimized;
    mMaximized = previous.mMaximized;
    mNormalGeometry = previous.mNormalGeometry;
    mFrameStyle = previous.mFrameStyle;
    mFixedFrame = previous.mFixedFrame;
    setTitleButtons(previous.mShowMinimize, previous.mShowMaximize, previous.mShowClose);
    for (int i = 0; i < 15; ++i)
        mParts[i].mEnabled = previous.mParts[i].mEnabled;
    detectDocking();
}

// ---------------------------------------------------------------------------
// Painting

void QSkinCtrlV2::updateFrame()
{
    if (!mWindow || !mWindow->isVisible())
        return;
    // Only the ring round the content is asked to repaint, so a hover change does not redraw the
    // dialog's widgets.
    QRegion frame(mWindow->rect());
    frame -= contentRect();
    mWindow->update(frame);
}

void QSkinCtrlV2::paintFrame()
{
    if (!mWindow->isVisible())
        return;
    if (!mWindow->testAttribute(Qt::WA_WState_InPaintEvent))
    {
        // Only a paint event may draw on the window.
        updateFrame();
        return;
    }
    renderBuffer();
    {
        QPainter painter(mWindow);
        painter.drawPixmap(0, 0, mBuffer);
    }
    // renderBuffer() may have laid the frame out again, which moves the content rectangle.
    placeContent();
}

void QSkinCtrlV2::renderBuffer()
{
    const qreal dpr = mWindow->devicePixelRatioF();
    const int W = mWindow->width();
    const int H = mWindow->height();
    // The buffer is empty after the window was put away, and its scale differs after a move to
    // another screen; either way it is built anew.
    if (mBuffer.isNull() || mBuffer.deviceIndependentSize().toSize() != QSize(W, H)
        || mBuffer.devicePixelRatio() != dpr)
    {
        // Kept in device pixels: 300 x 200 at scale 1.5 makes 450 x 300. The lower bound of 1
        // avoids a null pixmap, on which no painter can start.
        mBuffer = QPixmap(QSize(std::max(1, W), std::max(1, H)) * dpr);
        mBuffer.setDevicePixelRatio(dpr);
        mBuffer.fill(Qt::black);
        layoutFrame(W, H);
        mMaskDirty = true;
    }
    else if (mLayoutSize != QSize(W, H))
        layoutFrame(W, H);

    QPainter p(&mBuffer);
    auto draw = [&](int i) {
        if (mParts[i].mDrawMode == QSkinData::DrawTiled)
            mDrawers[i]->drawPartTiled(mParts[i], &p);
        else
            mDrawers[i]->drawPart(mParts[i], &p);
    };
    // The top corners may be shaped: clear what a previous look left there.
    p.fillRect(partRect(PartLeftTop), Qt::black);
    draw(PartLeftTop);
    p.fillRect(partRect(PartRightTop), Qt::black);
    draw(PartRightTop);
    for (int i : {PartTop, PartRightBottom, PartRight, PartLeftBottom, PartBottom, PartLeft})
        draw(i);

    // Caption: the window icon, then the title in bold white.
    const QRect title = partRect(PartTop);
    // With an icon and the top edge starting at x = 21, the icon stands at 27 and the text starts
    // at 27 + 19 + 2 = 48; without an icon the text starts at 23.
    int x = title.left() + 6;
    const QIcon icon = mWindow->windowIcon();
    if (!icon.isNull())
    {
        const QPixmap pixmap = icon.pixmap(QSize(16, 16), dpr);
        p.drawPixmap(QRect(x, title.top() + (title.height() - 15) / 2, 16, 16), pixmap);
        x += 19;
    }
    else
        x = title.left();
    // The text ends 80 pixels before the right edge, and never runs under a
    // title button.
    int textRight = W - 79;
    // In a window 300 wide the limit starts at 221. A minimise button at 218 lowers it to 215.
    // Hidden buttons have empty rectangles and change nothing.
    for (int i : {PartMinimize, PartMaximize, PartClose})
    {
        const QRect button = partRect(i);
        if (!button.isEmpty())
            textRight = std::min(textRight, button.left() - 3);
    }
    const QRect textRect(QPoint(x + 2, title.top() + 2), QPoint(textRight, title.bottom() - 2));
    if (textRect.width() > 0 && textRect.height() > 0)
    {
        QFont font = mWindow->font();
        font.setWeight(QFont::Bold);
        p.setFont(font);
        p.setPen(Qt::white);
        // Keeps the text inside its field even if a glyph overhangs. The clip is for the caption
        // alone and is lifted before the buttons, which lie outside it.
        p.setClipRect(textRect);
        const QString caption = elideText(QFontMetrics(font), mWindow->windowTitle(), textRect.width());
        p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, caption);
    }

    // Title buttons.
    p.setClipping(false);
    if (mShowClose)
        draw(PartClose);
    // The choice follows mMaximized, the same flag that decides which of the two a click or the
    // hover addresses.
    if (mShowMaximize && !mFixedFrame)
        draw(mMaximized ? PartRestore : PartMaximize);
    if (mShowMinimize)
        draw(PartMinimize);
    // Painting on the buffer must be finished before the mask is read from it.
    p.end();

    // Building the mask means scanning the whole picture, so ordinary repaints such as a hover
    // change skip it.
    if (mMaskDirty)
    {
        // Shaped corners: the black round the frame's pieces becomes see-through.
        mWindow->setMask(heuristicMask(mBuffer));
        mMaskDirty = false;
    }
}

// Finds the window's shape in its painted frame: Qt takes the colour of the corners as background
// and eats it away from the borders inwards, so the same colour inside the picture stays. A null
// picture gives an empty region.
QRegion QSkinCtrlV2::heuristicMask(const QPixmap& buffer)
{
    if (buffer.isNull())
        return QRegion();
    const QImage mask = buffer.toImage().createHeuristicMask(true);
    const qreal dpr = buffer.devicePixelRatio();
    // Without scaling a device pixel is a logical pixel, so the mask can be used as it is.
    if (qFuzzyCompare(dpr, 1.0))
        return QRegion(QBitmap::fromImage(mask));
    // The region is in the window's own coordinates, a logical pixel at a time.
    // A logical pixel stays when any of its device pixels belongs to the
    // picture: the dark edge the outer colour leaves round a rounded corner
    // stays at every corner alike (one sample per logical pixel kept it at the
    // top left and cut it at the bottom right).
    const QSize logical = buffer.deviceIndependentSize().toSize();
    QImage small(logical, QImage::Format_MonoLSB);
    small.setColorCount(2);
    // The colour table makes index 1 the kept pixels when the image becomes a bitmap; index 0, the
    // fill, is cut away.
    small.setColor(0, QColor(Qt::color0).rgba());
    small.setColor(1, QColor(Qt::color1).rgba());
    small.fill(0);
    for (int y = 0; y < logical.height(); ++y)
    {
        // The device rows touched by logical row y. At scale 1.5, row 0 covers device rows 0 and
        // 1, and row 1 covers rows 1 and 2, so a shared device row counts for both. The bounds
        // keep at least one row and stay inside the mask when rounding would overrun it.
        const int y0 = std::min(mask.height() - 1, static_cast<int>(y * dpr));
        const int y1 = std::clamp(static_cast<int>(std::ceil((y + 1) * dpr)), y0 + 1, mask.height());
        for (int x = 0; x < logical.width(); ++x)
        {
            const int x0 = std::min(mask.width() - 1, static_cast<int>(x * dpr));
            const int x1 = std::clamp(static_cast<int>(std::ceil((x + 1) * dpr)), x0 + 1, mask.width());
            bool kept = false;
            for (int sy = y0; sy < y1 && !kept; ++sy)
                for (int sx = x0; sx < x1 && !kept; ++sx)
                    kept = mask.pixelIndex(sx, sy) == 1;
            if (kept)
                small.setPixel(x, y, 1);
        }
    }
    return QRegion(QBitmap::fromImage(small));
}

// ---------------------------------------------------------------------------
// Title buttons and hover

bool QSkinCtrlV2::buttonHit(int index, const QPoint& pos) const
{
    return partRect(index).contains(pos);
}

// Finds the button under the pointer and gives it state 1, the others 0. The maximise rectangle
// stands for both maximise and restore, and mMaximized decides which of them lights up. Repainting
// only on a change matters because this runs for the pointer's moves.
void QSkinCtrlV2::updateButtonHover(const QPoint& pos)
{
    int hovered = -1;
    if (buttonHit(PartClose, pos))
        hovered = PartClose;
    else if (buttonHit(PartMinimize, pos))
        hovered = PartMinimize;
    else if (buttonHit(PartMaximize, pos))
        hovered = mMaximized ? PartRestore : PartMaximize;
    if (hovered == -1)
    {
        clearButtonHover();
        return;
    }
    bool changed = false;
    for (int i = PartMinimize; i <= PartClose; ++i)
    {
        const int state = i == hovered ? 1 : 0;
        changed = changed || mParts[i].mState != state;
        mParts[i].mState = state;
    }
    if (changed)
        updateFrame();
}

void QSkinCtrlV2::clearButtonHover()
{
    bool any = false;
    for (int i = PartMinimize; i <= PartClose; ++i)
    {
        any = any || mParts[i].mState != 0;
        mParts[i].mState = 0;
    }
    if (any)
        updateFrame();
}

// Returns true when a title button took the event, and the caller must then not start a drag with
// it. On a press the button is only remembered; the action waits for the release.
bool QSkinCtrlV2::titleButtonMouse(QMouseEvent* event, bool release, bool mayStartMenuTimer)
{
    const QPoint pos = event->position().toPoint();
    // Hover is brought up to date first, since the test below relies on the state it sets.
    updateButtonHover(pos);
    // A button acts on the release of a press it took itself, while the pointer
    // is still on it.
    auto hovered = [&](int i) { return mParts[i].mState == 1 && buttonHit(i == PartRestore ? PartMaximize : i, pos); };
    auto take = [&](int i, auto action) {
        if (!release)
        {
            mPressedButton = i;
            return true;
        }
        // The remembered press is cleared before the action runs, because closing the window may
        // delete this controller; after the action nothing of it is touched. A release on a button
        // that did not take the press is still consumed, but does nothing.
        const bool mine = mPressedButton == i;
        mPressedButton = -1;
        if (mine)
            action();
        return true;
    };

    if (mShowClose && hovered(PartClose))
        return take(PartClose, [this] { closeByButton(); });

    const QRect title = partRect(PartTop);
    const QRect iconArea(title.left(), title.top(), kIconAreaWidth, title.height());
    // A press on the icon opens the menu only after a delay, which leaves time for a double click
    // to cancel the timer and close the window. The press is not consumed, so it can also begin a
    // drag.
    if (!release && mayStartMenuTimer && mMenuTimer == -1 && iconArea.contains(pos))
    {
        mIconRect = iconArea;
        mMenuTimer = startTimer(kSystemMenuDelayMs);
    }

    if (mShowMinimize && hovered(PartMinimize))
        return take(PartMinimize, [this] { minimize(); });
    if (mShowMaximize && !mFixedFrame)
    {
        if (mMaximized && hovered(PartRestore))
            return take(PartRestore, [this] { toggleMaximize(); });
        if (!mMaximized && hovered(PartMaximize))
            return take(PartMaximize, [this] { maximize(); });
    }
    // A release elsewhere forgets the press, so a later release on that button does not set it
    // off.
    if (release)
        mPressedButton = -1;
    return false;
}

// A form with tray icons is minimised before the close goes on. Both the hide event and close()
// run code of the window that may delete it or this controller, so each is followed by a check. If
// both are still there, for instance after a refused close, the button is redrawn without its
// hover.
void QSkinCtrlV2::closeByButton()
{
    mParts[PartClose].mState = 0;
    if (mForm && mForm->trayIconCount() > 0)
        minimize();
    const QPointer<QSkinCtrlV2> self(this);
    closeRequested();
    if (!self || !mWindow)
        return;
    mWindow->close();
    if (!self || !mWindow)
        return;
    mMaskDirty = true;
    updateFrame();
}

// Tells the window, by a hide event delivered at once, that it is about to close. The window is
// not hidden by this; close() comes afterwards from the caller.
void QSkinCtrlV2::closeRequested()
{
    QHideEvent hide;
    QCoreApplication::sendEvent(mWindow, &hide);
}

// Sets the starting point of a drag. mPressPoint is in window coordinates and is what resizing
// keeps under the pointer; mLastGlobal is in screen coordinates and gives the distance of each
// move. Clearing the two system flags allows one new attempt to hand the drag to the window
// manager.
void QSkinCtrlV2::trackPress(QMouseEvent* event, bool pressed)
{
    mPressPoint = event->position().toPoint();
    mLastGlobal = event->globalPosition().toPoint();
    mPressed = pressed;
    mDraggingTitle = pressed && partRect(PartTop).contains(mPressPoint);
    mSystemDrag = false;
    mSystemTried = false;
}

// Returns false only for a double click outside the title. On the icon it closes the window, and
// elsewhere on the title it switches between maximised and normal, except for dialogs.
bool QSkinCtrlV2::titleDoubleClick(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    const QRect title = partRect(PartTop);
    if (!title.contains(pos))
        return false;
    const QRect iconArea(title.left(), title.top(), kIconAreaWidth, title.height());
    if (iconArea.contains(pos))
    {
        // The first click of the pair may have started the menu timer, and the menu would open
        // over a closing window.
        stopTimer(mMenuTimer);
        mWindow->close();
        return true;
    }
    // A double click on a title button is two clicks on it, not a maximise.
    for (int i : {PartMinimize, PartMaximize, PartClose})
        if (buttonHit(i, pos))
            return true;
    if (mFrameStyle == DialogFrame)
        return true;
    // A window already maximised can be restored even with a fixed frame; only maximising is
    // barred.
    if (mMaximized)
        restore();
    else if (!mFixedFrame)
        maximize();
    return true;
}

// ---------------------------------------------------------------------------
// Cursor, moving and resizing

void QSkinCtrlV2::setResizeMode(int mode)
{
    // A mode of -1 stands for no resizing, so a drag then moves the window. Leaving a resize mode
    // also ends the cursor check, which has nothing more to watch.
    mResizeMode = mode;
    if (mode == -1)
    {
        stopTimer(mCursorTimer);
        mPressed = false;
    }
}

void QSkinCtrlV2::resetCursor()
{
    if (mResizeMode != -1)
    {
        mWindow->unsetCursor();
        setResizeMode(-1);
    }
}

// Chooses the resize mode from the pointer's place while no left button is held, so the mode is
// ready when the press comes. Returns true when the pointer is on a resize zone.
bool QSkinCtrlV2::hitTestFrame(QMouseEvent* event)
{
    // While a button is held the mode chosen before the press stays.
    if (event->buttons() & Qt::LeftButton)
        return false;
    // A drag run by the window manager may keep the release to itself, so the first move without
    // the button also counts as its end.
    mSystemDrag = false;
    mSystemTried = false;
    const QPoint pos = event->position().toPoint();
    if (mFrameStyle != Resizable || mMaximized)
    {
        updateButtonHover(pos);
        resetCursor();
        return false;
    }
    struct Zone
    {
        int part;
        Qt::CursorShape shape;
    };
    static constexpr Zone zones[] = {
        {PartLeftTop, Qt::SizeFDiagCursor},  {PartRightBottom, Qt::SizeFDiagCursor},
        {PartRightTop, Qt::SizeBDiagCursor}, {PartLeftBottom, Qt::SizeBDiagCursor},
        {PartTop, Qt::SizeVerCursor},        {PartBottom, Qt::SizeVerCursor},
        {PartLeft, Qt::SizeHorCursor},       {PartRight, Qt::SizeHorCursor}};
    for (const Zone& zone : zones)
    {
        QRect r = partRect(zone.part);
        // Only the first few rows of the top edge resize; the rest of it is the title bar and
        // moves the window.
        if (zone.part == PartTop)
            r.setHeight(std::min(kTopResizeRows, r.height()));
        if (!r.contains(pos))
            continue;
        if (zone.part == PartRightTop)
            clearButtonHover();
        mWindow->setCursor(zone.shape);
        mResizeMode = zone.part;
        // The mode changes as the pointer goes from zone to zone, but one running timer serves
        // them all.
        if (mCursorTimer == -1)
            mCursorTimer = startTimer(kCursorCheckMs);
        return true;
    }
    updateButtonHover(pos);
    resetCursor();
    return false;
}

void QSkinCtrlV2::moveWindow(const QPoint& topLeft)
{
    // QWidget::move() is not virtual, so a form has to be moved through its own type.
    if (mForm)
        mForm->move(topLeft);
    else
        mWindow->move(topLeft);
}

// False when there is no native window yet or the platform declines; dragMove() then moves the
// window itself.
bool QSkinCtrlV2::startSystemMove()
{
    QWindow* handle = mWindow->windowHandle();
    return handle && handle->startSystemMove();
}

bool QSkinCtrlV2::startSystemResize(int mode)
{
    QWindow* handle = mWindow->windowHandle();
    return handle && handle->startSystemResize(edgesOfMode(mode));
}

// Called for moves with the left button held. Without a resize mode it moves the window, in order
// of preference as docked, with snapping to the partner, by the window manager, or step by step;
// with one it resizes.
void QSkinCtrlV2::dragMove(QMouseEvent* event)
{
    if (mMaximized || mSystemDrag)
        return;
    if (event->buttons() != Qt::LeftButton || event->modifiers() != Qt::NoModifier)
        return;
    const QPoint global = event->globalPosition().toPoint();
    const QPoint delta = global - mLastGlobal;

    if (mResizeMode == -1)
    {
        const bool withPartner = mDraggingTitle && mPartner && windowsCanPlaceThemselves();
        if (mDockState != NotDocked)
        {
            // A docked window moves only with its partner or by its title bar.
            if (withPartner)
            {
                // A docked window does not move sideways, so the pointer's distance from the press
                // point adds up as the pull. Below kUndockPull the window only follows up and
                // down.
                const int dx = event->position().toPoint().x() - mPressPoint.x();
                if (std::abs(dx) < kUndockPull)
                    moveWindow(QPoint(mWindow->x(), mWindow->y() + global.y() - mLastGlobal.y()));
                else
                {
                    const QRect partner = mPartner->frameGeometry();
                    int x = mWindow->x();
                    // Once pulled hard enough the window jumps kUndockPull away from the partner's
                    // side, in the direction of the pull. Docked left at x = 200, 300 wide, beside
                    // a partner at 500, a pull to the left puts it at 500 - 300 - kUndockPull,
                    // which is 200 - kUndockPull.
                    if (mDockState == DockedLeft)
                        x = dx > 0 ? x + kUndockPull : partner.left() - mWindow->width() - kUndockPull;
                    else
                        x = dx > 0 ? partner.right() + kUndockPull : partner.right() - kUndockPull;
                    moveWindow(QPoint(x, mWindow->y()));
                    undock();
                }
            }
            // Updated even when the docked window stayed put, so that the next step does not
            // contain this one again.
            mLastGlobal = global;
            return;
        }
        if (withPartner)
        {
            // Moved by the program itself, so it can snap to the partner.
            if (!snapToPartner(delta))
                moveWindow(mWindow->pos() + delta);
            mLastGlobal = global;
            return;
        }
        // Handed to the window manager at the first movement where it can take
        // it (it carries on from the pointer as it is then); the frame's own move
        // where it cannot.
        if (!mSystemTried)
        {
            // Asked once per press: after a refusal the rest of the drag is done here without
            // asking at every move.
            mSystemTried = true;
            mSystemDrag = startSystemMove();
            if (mSystemDrag)
                return;
        }
        moveWindow(mWindow->pos() + delta);
        mLastGlobal = global;
        return;
    }
    if (mFrameStyle == FixedBorder || mFrameStyle == DialogFrame)
        return;
    if (!mSystemTried)
    {
        mSystemTried = true;
        mSystemDrag = startSystemResize(mResizeMode);
        if (mSystemDrag)
            return;
    }
    resizeByTable(global);
    mLastGlobal = global;
}

// Judged by where the window stands before this step. When it snaps, the step's distance is
// dropped, so the caller must not apply it as well. Purely vertical steps do not snap.
bool QSkinCtrlV2::snapToPartner(const QPoint& delta)
{
    if (delta.x() == 0)
        return false;
    const QRect me = mWindow->frameGeometry();
    const QRect partner = mPartner->frameGeometry();
    // Windows that share no row on the screen cannot stand side by side.
    if (me.top() > partner.bottom() || me.bottom() < partner.top())
        return false;
    if (me.left() < partner.left())
    {
        if (std::abs(partner.left() - me.right()) < kSnapDistance)
        {
            // For a partner at 500 and a window 300 wide this gives x = 200, whose last column is
            // 499: the windows touch without overlapping. detectDocking() tests for just this
            // contact.
            moveWindow(QPoint(partner.left() - me.width(), me.top()));
            dock(DockedLeft);
            return true;
        }
    }
    else if (std::abs(me.left() - partner.right()) < kSnapDistance)
    {
        moveWindow(QPoint(partner.right() + 1, me.top()));
        dock(DockedRight);
        return true;
    }
    return false;
}

// Computes the new rectangle from the pointer and the dragged part. A dragged left or top edge is
// placed so that the press point stays under the pointer; a dragged right or bottom edge goes to
// the pointer. For columns 100 to 399 pressed at 2, a left drag to 80 gives x = 78 and width 322,
// so column 399 stays; a right drag to 450 gives width 350.
void QSkinCtrlV2::resizeByTable(const QPoint& global)
{
    const QRect g = mWindow->geometry();
    const int x1 = g.left();
    const int y1 = g.top();
    const int x2 = g.right();
    const int y2 = g.bottom();
    const int px = mPressPoint.x();
    const int py = mPressPoint.y();
    const int mx = global.x();
    const int my = global.y();
    int nx = x1;
    int ny = y1;
    int nw = g.width();
    int nh = g.height();
    switch (mResizeMode)
    {
    case PartLeftTop:
        nx = mx - px;
        ny = my - py;
        nw = x2 - nx + 1;
        nh = y2 - ny + 1;
        break;
    case PartTop:
        ny = my - py;
        nw = x2 - x1 + 1;
        nh = y2 - ny + 1;
        break;
    case PartRightTop:
        ny = my - py;
        nw = mx - x1;
        nh = y2 - ny + 1;
        break;
    case PartRight:
        nw = mx - x1;
        nh = y2 - y1 + 1;
        break;
    case PartRightBottom:
        nw = mx - x1;
        nh = my - y1;
        break;
    case PartBottom:
        nw = x2 - x1 + 1;
        nh = my - y1;
        break;
    case PartLeftBottom:
        nx = mx - px;
        nw = x2 - nx + 1;
        nh = my - y1;
        break;
    case PartLeft:
        nx = mx - px;
        nw = x2 - nx + 1;
        nh = y2 - y1 + 1;
        break;
    default:
        return;
    }
    const QSize minSize = mWindow->minimumSize();
    const QSize maxSize = mWindow->maximumSize();
    // Held inside the size limits with the opposite edge kept where it is.
    if (nw < minSize.width())
    {
        // Left drag of columns 100 to 399 to x = 248 leaves 152; with a minimum of 200, 48 are
        // missing, and x goes back to 200, so the right edge stays at 399. In a right drag nx
        // equals x1, so the position is untouched.
        const int diff = minSize.width() - nw;
        nw = minSize.width();
        if (nx > x1)
            nx -= diff;
    }
    if (nw > maxSize.width())
    {
        // The mirror case: growing left to x = 78 with width 322 against a maximum of 310 is 12
        // too many, so x becomes 90 and the right edge is still 399.
        const int excess = nw - maxSize.width();
        nw = maxSize.width();
        if (nx < x1)
            nx += excess;
    }
    if (nh < minSize.height())
    {
        const int diff = minSize.height() - nh;
        nh = minSize.height();
        if (ny > y1)
            ny -= diff;
    }
    if (nh > maxSize.height())
    {
        const int excess = nh - maxSize.height();
        nh = maxSize.height();
        if (ny < y1)
            ny += excess;
    }
    mWindow->setGeometry(nx, ny, std::max(0, nw), std::max(0, nh));
    mMaskDirty = true;
}

// ---------------------------------------------------------------------------
// Docking

void QSkinCtrlV2::dock(int state)
{
    // Links this window to its partner. Moves of the partner arrive by signal, which only a
    // QSkinFormV2 has; a partner of another type is watched for resizes but not followed. The
    // unique connection keeps repeated docking from moving the window twice per step.
    mDockState = state;
    if (auto* partnerForm = qobject_cast<QSkinFormV2*>(mPartner.data()))
        connect(partnerForm, &QSkinFormV2::windowMoveSignal, this, &QSkinCtrlV2::onDockWidgetMoved,
                Qt::UniqueConnection);
    if (mPartner)
        mPartner->installEventFilter(this);
    // A plain window has had this filter since construction; a form needs it only to notice its
    // own resizes while docked.
    if (mIsForm)
        mWindow->installEventFilter(this);
}

void QSkinCtrlV2::undock()
{
    mDockState = NotDocked;
    if (mPartner)
    {
        if (auto* partnerForm = qobject_cast<QSkinFormV2*>(mPartner.data()))
            disconnect(partnerForm, &QSkinFormV2::windowMoveSignal, this, &QSkinCtrlV2::onDockWidgetMoved);
        mPartner->removeEventFilter(this);
    }
    // Only for a form: a plain window gets all its frame events through this filter and must keep
    // it.
    if (mIsForm && mWindow)
        mWindow->removeEventFilter(this);
}

// Takes windows that already touch exactly as docked, without moving them: beside a partner whose
// left is 500, a window whose last column is 499 docks left. Heights are not compared.
void QSkinCtrlV2::detectDocking()
{
    if (!mPartner || mDockState != NotDocked)
        return;
    const QRect me = mWindow->frameGeometry();
    const QRect partner = mPartner->frameGeometry();
    if (partner.left() == me.right() + 1)
        dock(DockedLeft);
    else if (me.left() == partner.right() + 1)
        dock(DockedRight);
}

void QSkinCtrlV2::onDockWidgetMoved(QPoint oldPos, QPoint newPos)
{
    if (mDockState == NotDocked)
        return;
    const QPoint offset = newPos - oldPos;
    if (offset.isNull())
        return;
    if (!mMinimized && !mMaximized && !(mWindow->windowState() & Qt::WindowFullScreen))
        moveWindow(mWindow->pos() + offset);
    else
    {
        // A minimised or maximised window stays where it is, and the rectangle it will return to
        // is shifted instead, so it comes back beside its partner.
        const QSize size = mNormalGeometry.isValid() ? mNormalGeometry.size() : mWindow->size();
        const QPoint from = mNormalGeometry.isValid() ? mNormalGeometry.topLeft() : mWindow->pos();
        saveNormalGeometry(QRect(from + offset, size));
    }
}

// The partner's connections and filters vanish with it, so only the state and a form's own filter
// are left to clear.
void QSkinCtrlV2::onPartnerDestroyed()
{
    mDockState = NotDocked;
    if (mIsForm && mWindow)
        mWindow->removeEventFilter(this);
}

// ---------------------------------------------------------------------------
// Window states

QRect QSkinCtrlV2::workArea(const QScreen* screen)
{
    return screen ? screen->availableGeometry() : QRect();
}

QScreen* QSkinCtrlV2::screenOf(const QWidget* window)
{
    if (!window)
        return QGuiApplication::primaryScreen();
    // The screen under the window's centre decides. A centre off every screen falls back to the
    // screen Qt assigns to the window, then to the primary one.
    if (QScreen* screen = QGuiApplication::screenAt(window->geometry().center()))
        return screen;
    if (QScreen* screen = window->screen())
        return screen;
    return QGuiApplication::primaryScreen();
}

void QSkinCtrlV2::saveNormalGeometry(const QRect& r)
{
    // A rectangle as wide as the available area is a maximised window's.
    if (r.width() == workArea(screenOf(mWindow)).width())
        return;
    mNormalGeometry = r;
}

void QSkinCtrlV2::maximize()
{
    if (mFixedFrame)
        return;
    mParts[PartMaximize].mState = 0;
    // The mask was cut for the old size and would clip the larger window until the next paint
    // makes a new one.
    mWindow->clearMask();
    mMaximized = true;
    mMinimized = false;
    // Saved before the geometry changes. When a maximised window comes back from being minimised,
    // its width equals the area's, so the normal rectangle saved earlier survives.
    saveNormalGeometry(mWindow->geometry());
    const QRect area = workArea(screenOf(mWindow));
    // The window manager's own maximised state is not used: the window is a normal one set to the
    // available area.
    mWindow->showNormal();
    if (area.isValid())
        mWindow->setGeometry(area);
    mMaskDirty = true;
    updateFrame();
}

void QSkinCtrlV2::minimize()
{
    mParts[PartMinimize].mState = 0;
    // mMaximized is left set, so that unminimize() can bring the window back maximised.
    if (!mMaximized)
        saveNormalGeometry(mWindow->geometry());
    // Flagged first, so the state change that follows is known as our own.
    mMinimized = true;
    mWindow->showMinimized();
}

void QSkinCtrlV2::restore()
{
    // Cleared before showNormal(), so the state change it causes is not taken for a return from
    // the task bar and handled again.
    mMinimized = false;
    mMaximized = false;
    mWindow->showNormal();
    // An empty rectangle means nothing was saved, and the window keeps its present geometry. After
    // use it is emptied, so an old place is not restored later.
    if (mNormalGeometry.width() >= 1 && mNormalGeometry.height() >= 1)
    {
        mWindow->setGeometry(mNormalGeometry);
        mMaskDirty = true;
        mNormalGeometry = QRect();
    }
    updateFrame();
}

void QSkinCtrlV2::toggleMaximize()
{
    if (mMaximized)
        restore();
    else
        maximize();
}

// Minimised and maximised together means it was maximised before it was put away, so it goes back
// to that. Any other combination returns to normal, which includes the menu's Restore on a
// maximised window.
void QSkinCtrlV2::unminimize()
{
    if (mMinimized && mMaximized)
        maximize();
    else
        restore();
}

void QSkinCtrlV2::refitMaximized()
{
    // A minimised window is left alone; unminimize() fits it to the area when it returns.
    if (!mMaximized || mMinimized)
        return;
    const QRect area = workArea(screenOf(mWindow));
    mWindow->showNormal();
    if (area.isValid() && mWindow->geometry() != area)
    {
        mWindow->setGeometry(area);
        mMaskDirty = true;
    }
    updateFrame();
}

// Brings the frame's flags in line with state changes from outside. Changes started here are
// recognised because minimize() and restore() set the flags before they touch the window.
void QSkinCtrlV2::windowStateChanged(Qt::WindowStates oldState)
{
    const Qt::WindowStates now = mWindow->windowState();
    if ((now & Qt::WindowMinimized) && !(oldState & Qt::WindowMinimized))
    {
        // Minimised from outside (the task bar, the window manager).
        if (!mMinimized)
        {
            if (!mMaximized)
                saveNormalGeometry(mWindow->geometry());
            mMinimized = true;
        }
        return;
    }
    if (!(now & Qt::WindowMinimized) && (oldState & Qt::WindowMinimized))
    {
        // Back from the task bar: maximised again when it was.
        if (mMinimized)
            unminimize();
        return;
    }
    if ((now & Qt::WindowMaximized) && !(oldState & Qt::WindowMaximized))
    {
        // Maximised by the window manager (a key binding): the frame maximises the
        // window itself, so there is only one kind of maximised window.
        const QRect before = mWindow->normalGeometry();
        const QPointer<QSkinCtrlV2> self(this);
        // maximize() changes the window state itself, so it waits until this state change has been
        // delivered.
        QMetaObject::invokeMethod(
            this,
            [self, before] {
                if (!self)
                    return;
                if (self->mFixedFrame)
                {
                    self->mWindow->showNormal();
                    return;
                }
                // Stored first: the save inside maximize() skips a rectangle as wide as the
                // available area and so leaves this one in place.
                if (!self->mMaximized && before.isValid())
                    self->saveNormalGeometry(before);
                self->maximize();
            },
            Qt::QueuedConnection);
    }
}

// Can be run as often as needed: unique connections are not doubled, while a newly added screen
// gets its own.
void QSkinCtrlV2::watchScreens()
{
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app)
        return;
    connect(app, &QGuiApplication::screenAdded, this, &QSkinCtrlV2::onScreensChanged, Qt::UniqueConnection);
    connect(app, &QGuiApplication::screenRemoved, this, &QSkinCtrlV2::onScreensChanged, Qt::UniqueConnection);
    connect(app, &QGuiApplication::primaryScreenChanged, this, &QSkinCtrlV2::onScreensChanged,
            Qt::UniqueConnection);
    for (QScreen* screen : QGuiApplication::screens())
    {
        connect(screen, &QScreen::availableGeometryChanged, this, &QSkinCtrlV2::onScreensChanged,
                Qt::UniqueConnection);
        connect(screen, &QScreen::geometryChanged, this, &QSkinCtrlV2::onScreensChanged,
                Qt::UniqueConnection);
    }
}

void QSkinCtrlV2::onScreensChanged()
{
    // The available area may have changed: a maximised window fills it again.
    watchScreens();
    refitMaximized();
}

// ---------------------------------------------------------------------------
// The window menu

QMenu* QSkinCtrlV2::systemMenu()
{
    // Built at first use and kept. The texts are translated at that moment.
    if (mSystemMenu)
        return mSystemMenu;
    mSystemMenu = new QMenu(mWindow);
    mSystemMenu->setObjectName(QStringLiteral("QSkinCtrlV2::mSystemMenu"));
    struct Item
    {
        const char* text;
        int command;
    };
    static constexpr Item items[] = {{QT_TR_NOOP("&Restore"), CommandRestore},
                                     {QT_TR_NOOP("&Move"), CommandMove},
                                     {QT_TR_NOOP("&Size"), CommandSize},
                                     {QT_TR_NOOP("Mi&nimize"), CommandMinimize},
                                     {QT_TR_NOOP("Ma&ximize"), CommandMaximize},
                                     {nullptr, NoCommand},
                                     {QT_TR_NOOP("&Close"), CommandClose}};
    for (const Item& item : items)
    {
        if (!item.text)
        {
            mSystemMenu->addSeparator();
            continue;
        }
        QAction* action = mSystemMenu->addAction(tr(item.text));
        // The number serves updateSystemMenu() as an index into its table of enabled commands.
        action->setData(item.command);
        if (item.command == CommandClose)
            action->setShortcut(QKeySequence(QStringLiteral("Alt+F4")));
        const int command = item.command;
        // Carried out after the menu has closed, as a posted command would be.
        connect(action, &QAction::triggered, this, [this, command] { systemCommand(command); },
                Qt::QueuedConnection);
    }
    connect(mSystemMenu, &QMenu::aboutToShow, this, &QSkinCtrlV2::updateSystemMenu);
    return mSystemMenu;
}

void QSkinCtrlV2::updateSystemMenu()
{
    // Indexed by command number, so CommandClose has to be the highest. Whatever a branch below
    // does not name stays disabled.
    bool enabled[CommandClose + 1] = {};
    // Tested first because a window can be minimised and maximised at once, and then only the
    // minimised set applies.
    if (mMinimized)
    {
        enabled[CommandRestore] = true;
        enabled[CommandMaximize] = !mFixedFrame;
    }
    else if (mMaximized)
    {
        enabled[CommandRestore] = true;
        enabled[CommandMinimize] = true;
    }
    else
    {
        enabled[CommandMove] = true;
        enabled[CommandSize] = mFrameStyle != DialogFrame;
        enabled[CommandMinimize] = mShowMinimize;
        enabled[CommandMaximize] = mShowMaximize && !mFixedFrame;
    }
    enabled[CommandClose] = true;
    for (QAction* action : systemMenu()->actions())
        if (!action->isSeparator())
            action->setEnabled(enabled[action->data().toInt()]);
}

void QSkinCtrlV2::showSystemMenu(const QPoint& globalPos)
{
    QMenu* menu = systemMenu();
    updateSystemMenu();
    menu->popup(globalPos);
}

void QSkinCtrlV2::systemCommand(int command)
{
    switch (command)
    {
    case CommandRestore:
        unminimize();
        break;
    // Left entirely to the window manager; where it declines, the command does nothing. Size works
    // likewise and pulls the bottom right corner.
    case CommandMove:
        startSystemMove();
        break;
    case CommandSize:
        startSystemResize(PartRightBottom);
        break;
    case CommandMinimize:
        minimize();
        break;
    case CommandMaximize:
        maximize();
        break;
    case CommandClose:
    {
        // The hide event sent by closeRequested() may lead to the window's deletion, so it is
        // checked before close().
        const QPointer<QWidget> window(mWindow);
        closeRequested();
        if (window)
            window->close();
        break;
    }
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Events

void QSkinCtrlV2::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == mMenuTimer)
    {
        // Qt timers repeat, so this one is stopped before the menu opens.
        stopTimer(mMenuTimer);
        showSystemMenu(mWindow->pos() + QPoint(5, mIconRect.height()));
        return;
    }
    if (event->timerId() == mCursorTimer)
    {
        // The frame hears no moves over the content: leave the resize cursor once
        // the pointer is well inside it.
        const QRect content(mContent->mapToGlobal(QPoint(0, 0)), mContent->size());
        // The strict test leaves out the content's outermost pixels, so the cursor does not
        // flicker at the border. A held button means a resize may be under way, and its mode has
        // to stay.
        if (content.contains(QCursor::pos(), true) && QGuiApplication::mouseButtons() == Qt::NoButton)
            resetCursor();
        return;
    }
    QObject::timerEvent(event);
}

// For a plain window this stands in for its event handlers. Mouse, paint, leave and activation
// events are consumed, so the window's own handlers do not see them; resize, show, state and close
// events are noted and passed on.
bool QSkinCtrlV2::eventFilter(QObject* watched, QEvent* event)
{
    // Either window resized while docked: the windows no longer fit together.
    if (event->type() == QEvent::Resize && mDockState != NotDocked
        && (watched == mPartner.data() || (mIsForm && watched == mWindow)))
        undock();
    if (mIsForm || watched != mWindow)
        return QObject::eventFilter(watched, event);

    switch (event->type())
    {
    case QEvent::MouseButtonPress:
    {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton)
        {
            // Title buttons come first; only a press they leave alone can begin a move or resize.
            if (!titleButtonMouse(mouse, false, true))
                trackPress(mouse, true);
        }
        else if (mouse->button() == Qt::RightButton && partRect(PartTop).contains(mouse->position().toPoint()))
            showSystemMenu(mouse->globalPosition().toPoint());
        return true;
    }
    case QEvent::MouseButtonRelease:
    {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && !titleButtonMouse(mouse, true, true))
            trackPress(mouse, false);
        return true;
    }
    case QEvent::MouseButtonDblClick:
    {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton)
            titleDoubleClick(mouse);
        return true;
    }
    case QEvent::MouseMove:
    {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Runs before the drag and leaves the mode alone while the left button is held, so
        // dragMove() works with the mode chosen before the press.
        hitTestFrame(mouse);
        if (mouse->buttons() == Qt::LeftButton && !titleButtonPressed())
            dragMove(mouse);
        return true;
    }
    case QEvent::Leave:
        clearButtonHover();
        resetCursor();
        return true;
    case QEvent::Paint:
        // Consumed, since the window's own paint handler would draw over the frame.
        paintFrame();
        return true;
    case QEvent::WindowActivate:
        setActiveLook(true);
        return true;
    case QEvent::WindowDeactivate:
        setActiveLook(false);
        return true;
    case QEvent::Resize:
        windowResized();
        break;
    case QEvent::Show:
        setActiveLook(mWindow->isActiveWindow());
        break;
    case QEvent::WindowStateChange:
        windowStateChanged(static_cast<QWindowStateChangeEvent*>(event)->oldState());
        break;
    case QEvent::Close:
        // Only closes that come from the window system are announced here; closeByButton() and
        // systemCommand() have already sent the hide event before calling close().
        if (event->spontaneous())
            closeRequested();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
