#pragma once

#include <QPointer>
#include <QSizeGrip>
#include <QStatusBar>


// A status bar drawn from three background pieces (left end, stretched middle,
// right end) with a skinned size grip. Without pieces it is the toolkit's.
class QStatusBarEx : public QStatusBar
{
    Q_OBJECT
public:
    explicit QStatusBarEx(QWidget* parent = nullptr, const char* name = nullptr);
    ~QStatusBarEx() override;

    // The pieces stay the caller's; any may be null (drawn as nothing).
    void setBackgroundImages(QPixmap* left, QPixmap* right, QPixmap* middle);
    // The grip shows the pixmap scaled over itself.
    void setSizeGripPixmap(const QPixmap& pixmap);
    void setPaletteBackgroundPixmap(const QPixmap& pixmap);

    // The toolkit's grip, named "QStatusBar::resizer"; null when disabled.
    QSizeGrip* sizeGrip() const { return mGrip; }
    bool isGripSkinned() const { return mGripSkinned; }

public slots:
    void paintEvent(QPaintEvent* event) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPixmap* mLeftPiece = nullptr;
    QPixmap* mRightPiece = nullptr;
    QPixmap* mMiddlePiece = nullptr;
    bool mGripSkinned = false;
    QPixmap mGripPixmap;
    QPointer<QSizeGrip> mGrip;
};
