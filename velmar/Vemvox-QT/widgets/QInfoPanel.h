#pragma once

#include "velmar/Vemvox-QT/widgets/QCustomDrawWidget.h"

#include <QColor>
#include <QPixmap>
#include <QWidget>

// A caption box with an optional icon and border that keeps itself as wide as
// its parent (less 4 pixels) and as high as its wrapped caption needs.
class QInfoPanel : public QWidget, public QCustomDrawWidget
{
    Q_OBJECT
public:
    explicit QInfoPanel(QWidget* parent = nullptr, const char* name = nullptr,
                        Qt::WindowFlags flags = Qt::WindowFlags());
    ~QInfoPanel() override;

    QString caption() const { return mCaption; }
    void setIcon(const QPixmap& icon);
    QPixmap icon() const { return mIcon; }
    void setBorderWidth(int width);
    int borderWidth() const { return mBorderWidth; }
    void setBorderColor(const QColor& color);
    QColor borderColor() const { return mBorderColor; }

    void draw(QPainter* painter, const QRect& rect) override;

public slots:
    void setCaption(const QString& caption);
    void adjustSize();

signals:
    void onResize(QResizeEvent* event);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int mBorderWidth = 0;
    QColor mBorderColor = Qt::black;
    QString mCaption;
    QPixmap mIcon;
};
