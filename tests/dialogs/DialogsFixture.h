#pragma once

// What the tests of the small forms share: the skins of the build tree,
// pictures of windows, and a driver that acts on modal dialogs as a user
// would while the code under test waits in exec().

#include "MainWindowTestSupport.h"

#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/skin/SkinFolders.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace dlgtest {

constexpr int kWait = 20000;

inline bool waitFor(const std::function<bool()>& done, int ms = kWait)
{
    return QTest::qWaitFor(done, ms);
}

struct Skins
{
    Skins()
    {
        const QString root = QStringLiteral(VX_SKIN_OUTPUT "/");
        appRes = std::make_unique<QResourceManager>(root + QString::fromLatin1(vxskin::kAppResArchive),
                                                    QString::fromLatin1(vxskin::kAppResXml));
        skin = std::make_unique<QResourceManager>(root + QString::fromLatin1(vxskin::kWindowSkinArchive),
                                                  QString::fromLatin1(vxskin::kWindowSkinXml));
    }
    std::unique_ptr<QResourceManager> appRes;
    std::unique_ptr<QResourceManager> skin;
};

// Saves what the screen shows of a window (frame included) as
// "<VX_SCREENSHOT_DIR>/<name>@<scale>x.png".
inline void shot(QWidget* window, const QString& name)
{
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window, 30000));
    QTest::qWait(150);
    const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1");
    QDir().mkpath(QStringLiteral(VX_SCREENSHOT_DIR));
    const QPixmap picture = window->screen()->grabWindow(window->winId());
    EXPECT_FALSE(picture.isNull());
    picture.save(QStringLiteral(VX_SCREENSHOT_DIR "/%1@%2x.png").arg(name, scale));
}

// Calls `act` once for every new modal dialog of type T that opens while the
// driver lives (each dialog is marked as seen); counts them.
template <typename T>
class ModalDriver
{
public:
    explicit ModalDriver(std::function<void(T&)> act) : mAct(std::move(act))
    {
        mTimer.setInterval(30);
        QObject::connect(&mTimer, &QTimer::timeout, [this] {
            auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
            if (!dialog || dialog->property("vxSeen").toBool() || !dialog->isVisible())
                return;
            dialog->setProperty("vxSeen", true);
            ++mCount;
            mAct(*dialog);
        });
        mTimer.start();
    }
    int count() const { return mCount; }
    void setAction(std::function<void(T&)> act) { mAct = std::move(act); }

private:
    std::function<void(T&)> mAct;
    QTimer mTimer;
    int mCount = 0;
};

// Closes every message box that opens (a dialog's own boxes), keeping the texts.
class BoxCloser
{
public:
    BoxCloser()
    {
        mTimer.setInterval(30);
        QObject::connect(&mTimer, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
                {
                    texts << box->windowTitle() + QStringLiteral(": ") + box->text();
                    box->accept();
                }
        });
        mTimer.start();
    }
    QStringList texts;

private:
    QTimer mTimer;
};

} // namespace dlgtest
