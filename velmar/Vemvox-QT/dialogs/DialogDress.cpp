/*
 * Gives dialogs a shared look: a coloured panel behind the widgets, an optional skin frame, small
 * fonts, link labels and a one-button message box. dressDialog() works from the dialog's current
 * size, so a form must be sized before it is dressed. The caller has to keep the returned frame,
 * because dropping the result destroys it.
 */
#include "velmar/Vemvox-QT/dialogs/DialogDress.h"

#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"

#include <QCoreApplication>
#include <QDialog>
#include <QMessageBox>

QColor skinBackground(const QResourceManager* skin, const QColor& fallback)
{
    return skin && skin->backgroundColor().isValid() ? skin->backgroundColor() : fallback;
}

void fillBackground(QWidget* widget, const QColor& colour)
{
    // Qt fills a child widget with its Window colour only when this is on.
    widget->setAutoFillBackground(true);
    QPalette p = widget->palette();
    p.setColor(QPalette::Window, colour);
    widget->setPalette(p);
}

DialogDress dressDialog(QWidget* dialog, QResourceManager* skin, const char* panelName,
                        const DialogDressOptions& options)
{
    DialogDress dress;
    // Taken before the frame is added, so the content keeps this size. A 350x150 form with a frame
    // extent of 8x30 ends up fixed at 358x180.
    const QSize client = dialog->size();
    if (options.fixedWithoutSkin)
        dialog->setFixedSize(client);
    dress.panel = new QPanel(dialog, panelName);
    dress.panel->resize(client);
    // Behind the form's widgets (the skin frame moves them into it).
    dress.panel->lower();
    dress.panel->setAutoFillBackground(true);
    if (const QColor colour = skinBackground(skin, options.fallback); colour.isValid())
        fillBackground(dress.panel, colour);
    // With neither a skin nor the option, the returned frame stays null.
    if (skin || options.frameWithoutSkin)
    {
        dress.frame = std::make_unique<QSkinCtrlV2>(dialog, dress.panel, skin, QSkinCtrlV2::DialogFrame);
        dialog->setFixedSize(client + dress.frame->frameExtent());
    }
    setChildrenFontPixelSize(dialog, 12);
    return dress;
}

DialogDress dressDialog(QWidget* dialog, QResourceManager* skin, const char* panelName, const QColor& fallback)
{
    DialogDressOptions options;
    options.fallback = fallback;
    return dressDialog(dialog, skin, panelName, options);
}

QActiveLabel* makeLinkLabel(QWidget* parent, const char* name, const QString& text, int x, int y, int w, int h)
{
    auto* label = new QActiveLabel(parent, name);
    label->setAutoResize(false);
    label->setGeometry(x, y, w, h);
    label->setUnderline(true);
    label->setCursor(Qt::PointingHandCursor);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, QColor(255, 128, 0));
    label->setPalette(p);
    label->setText(text);
    return label;
}

void showOkBox(QWidget* parent, bool warning, const QString& caption, const QString& text)
{
    // NoButton leaves the box without a standard button, so the one added below is its only one.
    QMessageBox box(warning ? QMessageBox::Warning : QMessageBox::Information, caption, text, QMessageBox::NoButton,
                    parent);
    box.addButton(QCoreApplication::translate("QMessageBox", "&OK"), QMessageBox::AcceptRole);
    box.exec();
}
