#pragma once

#include "velmar/Vemvox-QT/browser/QWebBrowser.h"
#include "velmar/Vemvox-QT/widgets/CEmotIconInfo.h"

#include <QWidget>

#include <memory>
#include <vector>

class QWebBrowser;

// The emoticons of the program, read once from "emoticons/emoticon.xml" (an
// `emoticons` root with `item` elements of `filename`, `key_mapping` and
// `hint`). Messages carry the keys; the conversation view shows each key as its
// image, the message input shows chosen emoticons as images and gives their
// keys back. Where a picture "<name>@2x.<ext>" lies beside an image it is used
// on screens of higher density. GUI thread only.

struct EmoticonTable
{
    std::vector<std::unique_ptr<CEmotIconInfo>> items;
    int maxWidth = 0;  // logical pixels
    int maxHeight = 0;
    bool loaded = false;
};

// The program's table.
EmoticonTable& emoticonTable();

// Loads the table once, from `folder` + "/emoticon.xml" (empty: the program's
// emoticon folder); a table that stays empty is looked for again next time.
void ensureEmoticonsLoaded(const QString& folder = QString());
// Reads a description into `table` (emptied first); the number of emoticons.
// A missing, empty or malformed file, or another root element, gives none;
// items whose image file is missing are skipped.
int loadEmoticonTable(const QString& file, EmoticonTable& table);
// Empties the program's table (at exit).
void clearEmoticonTable();

// The key-to-image pairs of the conversation view, in table order, and the
// images they name, given to the view.
const QWebBrowser::Replacements& emoticonReplacements();
void registerEmoticonImages(QWebBrowser* view);

// The grid of the chooser for n emoticons: columns and rows.
struct EmoticonGrid
{
    int columns = 0;
    int rows = 0;
};
EmoticonGrid emoticonGrid(int count);

class QEvent;
class QPaintEvent;
class QMouseEvent;

// The pop-up grid from which the user picks an emoticon in a conversation
// window. It closes when it loses the activation (a click elsewhere, or the
// click on an emoticon that activates its window) and then reports the
// emoticon under the pointer, if any. It is hidden, not deleted: its window
// keeps it.
class QEmoticonIconChooseForm : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kDeactivatedEvent = 0xFFFE;

    QEmoticonIconChooseForm(QWidget* owner, const char* name = nullptr);

    // 4 to 16 pixels between cells; other values are ignored.
    void setCellPadding(int padding);
    int cellPadding() const { return mPadding; }
    int cellSize() const;
    EmoticonGrid grid() const { return mGrid; }
    // The cell under a point of the window: -1 outside the emoticons.
    int cellAt(const QPoint& pos) const;
    int hoveredCell() const { return mHovered; }
    // Places the chooser below `button` (above when it would leave the screen).
    void popupBelow(QWidget* button);

signals:
    void onIconSelected(const CEmotIconInfo* emoticon);
    void onPopupClosed();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void relayout();
    QRect cellRect(int cell) const;
    void setHovered(int cell);

    QWidget* mOwner;
    int mPadding = 8;
    EmoticonGrid mGrid;
    int mHovered = -1;
    bool mPressed = false;
    int mLastTipCell = -1;
};
