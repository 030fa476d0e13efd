#pragma once

// What the file-transfer dialogs show and ask, without widgets: sizes, rates
// and time left in 64-bit arithmetic (files beyond 4 GiB, links beyond
// 100 Mbit/s), where a received file goes by default, and which received
// files may be opened by the desktop. The questions, the file choosers and the
// desktop's opener go through replaceable functions so that tests can answer
// them.

#include <QString>

#include <cstdint>
#include <functional>

class QWidget;

namespace filetransfer {

// "%10s GB|MB|KB|B": the size over 1 GiB, 1 MiB or 1 KiB with two decimals,
// else the whole number of bytes.
QString formatFileSize(std::int64_t bytes);

// The rate in bytes per second as "<number> <unit>": MB/sec, KB/sec or B/sec.
// The receiving side passes `atLeast` false (a unit only when the rate is
// above one of it), the sending side true (one of it or more).
struct RateText
{
    QString number;
    QString unit;
};
RateText formatRate(double bytesPerSecond, bool atLeast);

// "hh:mm:ss" from an hour up, else "mm:ss"; "--:--" while unknown (negative).
QString formatTimeLeft(std::int64_t seconds);

// The folder received files go to unless the user picks another: the user's
// download folder (XDG), else the home folder.
QString defaultDownloadFolder();
// A free path for `name` in `folder`: the name itself, else "name (2).ext" ...
QString freePathIn(const QString& folder, const QString& name);

// Whether a received file may be handed to the desktop's opener: documents,
// pictures, sound, video and plain text; never programs, scripts, desktop
// entries or anything with an execute bit (those get their folder opened).
bool isSafeToOpen(const QString& path);

// Moves a received file onto the chosen path (replacing a file there, which
// the user agreed to), across file systems too; on failure nothing is left at
// the chosen path and `why` says what went wrong.
bool moveReceivedFile(const QString& from, const QString& to, QString& why);

// --- what the dialogs ask the desktop -------------------------------------------------
struct Ui
{
    // A file to send; empty when the user gave up.
    std::function<QString(QWidget* parent, const QString& caption, const QString& folder)> chooseOpenFile;
    // Where to save; empty when the user gave up.
    std::function<QString(QWidget* parent, const QString& caption, const QString& startPath)> chooseSaveFile;
    // A warning with Yes and No: true for Yes.
    std::function<bool(QWidget* parent, const QString& caption, const QString& text)> askYesNo;
    // A warning with OK.
    std::function<void(QWidget* parent, const QString& caption, const QString& text)> warn;
    // Opens a local file or folder with the desktop's handler.
    std::function<void(const QString& path)> openWithDesktop;
};
// The functions in use (the desktop's own by default).
Ui& ui();
// Back to the desktop's own.
void resetUi();

} // namespace filetransfer
