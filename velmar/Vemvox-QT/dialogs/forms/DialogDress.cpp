/*
 * Gives the dialogs a common look: a coloured background panel, an optional skin frame, orange
 * link labels and a message box with a translated OK button. dressDialog() is meant for a finished
 * form, since it freezes the current size and sets the font of the children.
 */
#include "velmar/Vemvox-QT/dialogs/forms/DialogDress.h"

#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/skin/QResourceManager.h"
#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"

#include <QCoreApplication>
#include <QDialog>
#include <QMessageBox>

DialogDress dressDialog(QWidget* dialog, QResourceManager* skin, const char* panelName, const QColor& fallback)
{
    DialogDress dress;
    // Taken before the frame is added: the panel keeps this size, and the dialog grows around it
    // by the frame's extent.
    const QSize client = dialog->size();
    dialog->setFixedSize(client);
    dress.panel = new QPanel(dialog, panelName);
    dress.panel->resize(client);
    // Behind the form's widgets (the skin frame moves them into it).
    dress.panel->lower();
    dress.panel->setAutoFillBackground(true);
    QPalette p = dress.panel->palette();
    // The fallback colour is used both without a skin and with a skin that has no valid background
    // colour.
    p.setColor(QPalette::Window, skin && skin->backgroundColor().isValid() ? skin->backgroundColor() : fallback);
    dress.panel->setPalette(p);
    if (skin)
    {
        dress.frame = std::make_unique<QSkinCtrlV2>(dialog, dress.panel, skin, QSkinCtrlV2::DialogFrame);
        dialog->setFixedSize(client + dress.frame->frameExtent());
    }
    setChildrenFontPixelSize(dialog, 12);
    return dress;
}

QActiveLabel* makeLinkLabel(QWidget* parent, const char* name, const QString& text, int x, int y, int w, int h)
{
    auto* label = new QActiveLabel(parent, name);
    // Switched off so that the label keeps the rectangle given by the caller when its text is set.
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
    QMessageBox box(warning ? QMessageBox::Warning : QMessageBox::Information, caption, text, QMessageBox::NoButton,
                    parent);
    // Added by hand, with no standard button requested, so that the caption goes through the
    // program's own translation.
    box.addButton(QCoreApplication::translate("QMessageBox", "&OK"), QMessageBox::AcceptRole);
    box.exec();
}
