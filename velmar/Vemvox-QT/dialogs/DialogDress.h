#pragma once

// What the skinned dialogs share (the small forms, the options window and the
// wizards): a background panel in the skin's colour behind the form's widgets,
// the skin frame with only a close button, the dialog fixed to its content
// plus that frame, 12-pixel fonts; and the link labels (underlined, orange,
// pointing hand) several of them show.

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

struct DialogDressOptions
{
    // The panel's colour when the skin names none; invalid: the panel keeps
    // the palette it has.
    QColor fallback = QColor(211, 228, 252);
    // Without a skin the dialog still keeps its present size.
    bool fixedWithoutSkin = true;
    // The skin frame even without a skin (it then draws its own default).
    bool frameWithoutSkin = false;
};

// Dresses `dialog` at its present size. Without a skin (and without
// `frameWithoutSkin`) the dialog keeps the window system's frame.
DialogDress dressDialog(QWidget* dialog, QResourceManager* skin, const char* panelName,
                        const DialogDressOptions& options);
DialogDress dressDialog(QWidget* dialog, QResourceManager* skin, const char* panelName,
                        const QColor& fallback = QColor(211, 228, 252));

// The skin's background colour, or `fallback` when it names none.
QColor skinBackground(const QResourceManager* skin, const QColor& fallback);
// Fills the widget's background with the colour.
void fillBackground(QWidget* widget, const QColor& colour);

QActiveLabel* makeLinkLabel(QWidget* parent, const char* name, const QString& text, int x, int y, int w, int h);

// Information or warning box with a caption and the one button "&OK".
void showOkBox(QWidget* parent, bool warning, const QString& caption, const QString& text);
