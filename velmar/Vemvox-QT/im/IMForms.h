#pragma once

#include "velmar/clientDriver/VelmarDoc.h"

#include <QList>
#include <QPoint>
#include <QString>

#include <string>

class IIMHost;
class QFont;
class QIMForm;
class QIMLogForm;
class QResourceManager;
class QWidget;

// The open conversation and history windows of the process. The windows are
// not children of the main window: they enter these lists when they are made
// and leave them when they go, and the main window opens, refreshes and
// closes them only through the functions here. A window is found by its
// contact id (the contact's SIP address, compared whole) among the windows of
// the current host (IMHost.h); searches run from the newest window to the
// oldest. GUI thread only.

// Writes the history style sheet; harmless to call again. The emoticons are
// loaded by the first window made (openIMForm) or the chooser.
void initIMForms();

// The contact's window, made when none is open (not shown: the caller shows it)
// for the current host (IMHost.h).
QIMForm* openIMForm(const std::string& contactId, QResourceManager* appResources, QResourceManager* skin);
QIMForm* findIMForm(const std::string& contactId);
void closeIMForm(const std::string& contactId);
// Hides and deletes every window, the newest first (with `only`: the windows
// of that host).
void closeAllIMForms(IIMHost* only = nullptr);
// Every window whose contact the core knows shows the contact's presence.
void updateAllIMFormsStatus(IIMHost* only = nullptr);
// The window of the record's contact, if open, shows the record's presence.
void updateIMFormStatus(const Velmar::BuddyInfo& buddy, IIMHost* only = nullptr);
void validateAllIMFormsSendButton();
void updateAllIMFormsFont(const QFont& font);

QIMLogForm* findIMLogForm(const std::string& contactId);
// The contact's history window, made on `historyPath` when none is open (not
// shown). The path names the history file; a missing file shows a note.
QIMLogForm* openIMLogForm(QResourceManager* skin, QResourceManager* appResources, const std::string& contactId,
                          const QString& historyPath);
void closeAllIMLogForms(IIMHost* only = nullptr);

// Sizes and places a new conversation window: cascaded from the window placed
// last, else where the last one closed (or beside the main window).
void positionIMForm(QIMForm* form);
QIMForm* lastPlacedIMForm();
// True when an open window stands exactly at that point.
bool isIMFormAt(const QPoint& point);

// The lists, oldest first.
const QList<QIMForm*>& imForms();
const QList<QIMLogForm*>& imLogForms();

// The windows' own bookkeeping (their constructors and destructors).
namespace imregistry {
void add(QIMForm* form);
void remove(QIMForm* form);
void add(QIMLogForm* form);
void remove(QIMLogForm* form);
} // namespace imregistry
