/*
 * Looks up resource archives under the program's data folders and opens them, and builds the
 * program icon from the theme's picture files. The archive loaders resolve a relative path through
 * findResourceFile() and wrap the result in a QResourceManager, so a failed load shows as a
 * manager that is not loaded, not as a null pointer. A named window skin is tried first, and
 * whatever goes wrong with it ends at the default archive. The icon takes another path:
 * programIcon() collects file names and sizes, and the engine decodes a file when a picture is
 * wanted.
 */
#include "velmar/Vemvox-QT/skin/SkinFolders.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/shell/DataFolders.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QIconEngine>
#include <QImageReader>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// An icon drawn from one file per size, each read when a picture is asked
// for. The window manager's copy of the program icon is made from every size
// once; held decoded they were 350 KiB for the session (256 KiB the largest).
class FileIconEngine : public QIconEngine
{
public:
    // Files may be added in any order, because pixmap() scans the whole list.
    void addFile(const QString& file, const QSize& size) { mFiles.emplace_back(size, file); }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override
    {
        // The smallest file at least as large as asked, else the largest.
        const std::pair<QSize, QString>* best = nullptr;
        for (const auto& f : mFiles)
        {
            const bool fits = f.first.width() >= size.width() && f.first.height() >= size.height();
            const bool bestFits =
                best && best->first.width() >= size.width() && best->first.height() >= size.height();
            // With files of 16, 32 and 48 pixels and 24 asked for, 16 is taken first, 32 replaces
            // it because it fits, and 48 loses to the narrower 32. With 64 asked for none fits, so
            // the choice grows to 48.
            if (!best || (fits && (!bestFits || f.first.width() < best->first.width())) ||
                (!fits && !bestFits && f.first.width() > best->first.width()))
                best = &f;
        }
        if (!best || size.isEmpty())
            return QPixmap();
        QImage image = QImageReader(best->second).read();
        if (image.isNull())
            return QPixmap();
        // Pictures are shrunk but not enlarged, so a request above the largest file returns a
        // picture smaller than asked.
        if (image.width() > size.width() || image.height() > size.height())
            image = image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QPixmap picture = QPixmap::fromImage(image);
        // The disabled and selected looks come from the widget style, which needs a QApplication;
        // without one the normal picture is returned for those modes too.
        if (mode != QIcon::Normal && qobject_cast<QApplication*>(QCoreApplication::instance()))
        {
            QStyleOption option;
            option.palette = QApplication::palette();
            picture = QApplication::style()->generatedIconPixmap(mode, picture, &option);
        }
        return picture;
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        // The picture is fetched in device pixels: a 16x16 rectangle at ratio 2 asks for 32x32,
        // and the ratio set afterwards makes it cover 16x16 again.
        QPixmap picture = pixmap(rect.size() * ratio, mode, state);
        picture.setDevicePixelRatio(ratio);
        painter->drawPixmap(rect, picture);
    }

    // Decodes the file to learn the size, since the shrinking keeps the aspect ratio and the
    // result can differ from the size asked for.
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        const QPixmap picture = pixmap(size, mode, state);
        return picture.isNull() ? QSize() : picture.size();
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        QList<QSize> sizes;
        for (const auto& f : mFiles)
            sizes << f.first;
        return sizes;
    }

    bool isNull() override { return mFiles.empty(); }
    QString key() const override { return QStringLiteral("VemvoxFileIcon"); }
    QIconEngine* clone() const override { return new FileIconEngine(*this); }

private:
    std::vector<std::pair<QSize, QString>> mFiles;
};

} // namespace

QStringList skinSearchFolders()
{
    return programDataFolders();
}

QString findResourceFile(const QString& relativePath)
{
    return findProgramDataFile(relativePath);
}

std::unique_ptr<QResourceManager> loadResourceArchive(const QString& relativePath,
                                                      const QString& xmlMember)
{
    const QString path = findResourceFile(relativePath);
    if (path.isEmpty())
        ErrLog(<< "Resource archive " << relativePath.toStdString() << " not found in "
               << skinSearchFolders().join(QStringLiteral(", ")).toStdString());
    // An empty path gives an empty manager.
    return std::make_unique<QResourceManager>(path, xmlMember);
}

std::unique_ptr<QResourceManager> loadWindowSkin(const QString& skinFile)
{
    const QString defaultArchive = QString::fromLatin1(vxskin::kWindowSkinArchive);
    // A name with a slash is not looked up at all, which keeps the choice to files directly in the
    // skins folder.
    if (!skinFile.isEmpty() && !skinFile.contains(QLatin1Char('/')))
    {
        const QString relative = QStringLiteral("skins/") + skinFile;
        // Compared without case, so that "vemvoxskin.DIR" takes the default path below with the
        // default's exact XML name, instead of one derived from the typed spelling.
        if (relative.compare(defaultArchive, Qt::CaseInsensitive) != 0)
        {
            const QString path = findResourceFile(relative);
            if (!path.isEmpty())
            {
                // Only the last suffix is cut: "Blue.v2.dir" looks for "Blue.v2.xml".
                auto skin = std::make_unique<QResourceManager>(
                    path, QFileInfo(skinFile).completeBaseName() + QStringLiteral(".xml"));
                if (skin->isLoaded())
                    return skin;
                ErrLog(<< "Skin " << skinFile.toStdString() << " unusable, using the default skin");
            }
        }
    }
    return loadResourceArchive(defaultArchive, QString::fromLatin1(vxskin::kWindowSkinXml));
}

std::unique_ptr<QResourceManager> loadAppResources()
{
    return loadResourceArchive(QString::fromLatin1(vxskin::kAppResArchive),
                               QString::fromLatin1(vxskin::kAppResXml));
}

QIcon programIcon(const QString& folder)
{
    // The theme's copies: beside the data in a build tree, one level up
    // (share/icons beside share/vemvox) when installed.
    QStringList roots;
    // The search folders already end with a slash; a folder given by the caller gets one here.
    const QStringList bases = folder.isEmpty() ? skinSearchFolders() : QStringList{folder + QLatin1Char('/')};
    for (const QString& base : bases)
        roots << base + QStringLiteral("icons/hicolor/") << base + QStringLiteral("../icons/hicolor/");
    // The first root with a usable picture supplies the whole icon; sizes from different roots are
    // not mixed.
    for (const QString& root : roots)
    {
        const QDir theme(root);
        if (!theme.exists())
            continue;
        auto engine = std::make_unique<FileIconEngine>();
        bool any = false;
        for (const QString& folder : theme.entryList({QStringLiteral("*x*")}, QDir::Dirs))
        {
            const QString file = theme.filePath(folder + QStringLiteral("/apps/vemvox.png"));
            // The header's size, not the folder's name, is what the file holds.
            const QSize size = QImageReader(file).size();
            if (QFileInfo::exists(file) && size.isValid())
            {
                engine->addFile(file, size);
                any = true;
            }
        }
        if (any)
            return QIcon(engine.release());
    }
    return QIcon::fromTheme(QStringLiteral("vemvox"));
}
