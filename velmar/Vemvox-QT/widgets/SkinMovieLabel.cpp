#include "velmar/Vemvox-QT/widgets/SkinMovieLabel.h"

#include "velmar/Vemvox-QT/shell/HiDpiPictures.h"

#include <QEvent>
#include <QLabel>
#include <QMovie>
#include <QPainter>
#include <QStyle>

namespace {

// Paints a label's movie from the 2x frames where its pixels ask for them;
// at a ratio of 1 the label paints itself, and the 2x movie is never made.
class HiDpiMoviePainter : public QObject
{
public:
    explicit HiDpiMoviePainter(QLabel* label) : QObject(label), mLabel(label)
    {
        setObjectName(QStringLiteral("HiDpiMoviePainter"));
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != mLabel || event->type() != QEvent::Paint)
            return false;
        QMovie* movie = mLabel->movie();
        if (!movie || mLabel->hasScaledContents() || movie->currentPixmap().isNull())
            return false;
        QPainter painter(mLabel);
        QMovie* hiDpi = skinMovieFor(movie, skinPaintRatio(painter));
        if (!hiDpi)
            return false; // the painter ends here, before the label's own begins
        const QPixmap frame = skinMovieFrame(*movie, hiDpi);
        const int align = QStyle::visualAlignment(mLabel->layoutDirection(), mLabel->alignment());
        mLabel->style()->drawItemPixmap(&painter, mLabel->contentsRect(), align, frame);
        return true;
    }

private:
    QLabel* mLabel;
};

} // namespace

void setSkinMovie(QLabel* label, QMovie* movie)
{
    if (!label)
        return;
    if (!label->findChild<HiDpiMoviePainter*>(QStringLiteral("HiDpiMoviePainter"), Qt::FindDirectChildrenOnly))
        label->installEventFilter(new HiDpiMoviePainter(label));
    if (movie)
        label->setMovie(movie);
    else
        label->clear();
}
