#pragma once

// What the small skinned dialogs share: a background panel in the skin's
// colour behind the form's widgets, the skin frame with only a close button,
// the dialog fixed to its content plus that frame, 12-pixel fonts; and the
// link labels (underlined, orange, pointing hand) several of them show.

#include <QColor>
#include <QString>

#include <memory>

class QActiveLabel;
class QDialog;
class QPanel;
class QResourceManager;
class QSkinCtrlV2;
class QWidget;

struct DialogDress
{
    QPanel* panel = nullptr;
    std::unique_ptr<QSkinCtrlV2> frame;
};

// Dresses `dialog` at its present size. Without a skin the panel takes
// `fallback` and the dialog keeps the window system's frame.
DialogDress dressDialog(QWidget* dialog, QResourceManager* skin, const char* panelName,
                        const QColor& fallback = QColor(211, 228, 252));

QActiveLabel* makeLinkLabel(QWidget* parent, const char* name, const QString& text, int x, int y, int w, int h);

// Information or warning box with a caption and the one button "&OK".
void showOkBox(QWidget* parent, bool warning, const QString& caption, const QString& text);
