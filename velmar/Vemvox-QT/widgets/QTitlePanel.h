#pragma once

#include "velmar/Vemvox-QT/skin/QPanel.h"

class QImagePanel;

// A panel with an image header strip on top (left, middle, right pieces) and a
// bordered white content panel filling the rest. The conversation window puts
// its name bar in the header and its views in the content panel.
class QTitlePanel : public QPanel
{
    Q_OBJECT
public:
    QTitlePanel(QPixmap* left, QPixmap* right, QPixmap* middle, QWidget* parent = nullptr,
                const char* name = nullptr);
    ~QTitlePanel() override;

    QImagePanel* headerPanel() const { return mHeaderPanel; }
    QPanel* contentPanel() const { return mContentPanel; }

    // The colour of the title panel, its header and its content panel.
    void setPaletteBackgroundColor(const QColor& color);
    void setBackgroundColor(const QColor& color) { setPaletteBackgroundColor(color); }

public slots:
    // Draws the three pieces onto the header by hand (not connected by default).
    void onHeaderPanelPaint(QPainter* painter);

private:
    QPixmap* mLeftPiece;
    QPixmap* mRightPiece;
    QPixmap* mMiddlePiece;
    QImagePanel* mHeaderPanel;
    QPanel* mContentPanel;
};
