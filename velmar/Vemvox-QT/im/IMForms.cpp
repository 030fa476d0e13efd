/*
 * Holds the process-wide lists of open conversation and history windows and does the finding,
 * opening, refreshing, placing and closing on them. Windows are appended to the lists and searches
 * run backwards, so the newest match wins. Opening first looks for an existing window, and closing
 * relies on the window's destructor to call imregistry::remove. That is why the functions that
 * delete while looping walk a copy of the list. positionIMForm cascades from gLastPlaced, while
 * removing the last conversation window writes its geometry to the preferences, from which the
 * next first window is placed.
 */
#include "velmar/Vemvox-QT/im/IMForms.h"

#include "velmar/Vemvox-QT/frame/QSkinCtrlV2.h"
#include "velmar/Vemvox-QT/im/Emoticons.h"
#include "velmar/Vemvox-QT/im/IMHost.h"
#include "velmar/Vemvox-QT/im/MessageHistory.h"
#include "velmar/Vemvox-QT/im/QIMForm.h"
#include "velmar/Vemvox-QT/im/QIMLogForm.h"
#include "velmar/Vemvox-QT/prefs/IUserPreferences.h"
#include "velmar/Vemvox-QT/shell/WidgetUtils.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

namespace {

// Plain pointers that own nothing: a window has to be removed from its list before its memory
// goes, or the next search reads a dead object.
QList<QIMForm*> gForms;
QList<QIMLogForm*> gLogForms;
// A QPointer, so it turns null by itself when the window is destroyed and positionIMForm can test
// it without asking the list.
QPointer<QIMForm> gLastPlaced;

// The screen's area without panels and docks. A null widget, or one without a screen, gives the
// primary screen; with no screen at all a fixed 1024 by 768 keeps the arithmetic of the callers
// meaningful.
QRect screenArea(const QWidget* near)
{
    QScreen* screen = near ? near->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

// Where a window stands, or stood before it was minimised or maximised.
QRect normalGeometryOf(const QSkinFormV2* form)
{
    const QSkinCtrlV2* frame = form->skinControl();
    // The remembered geometry counts when it is valid; otherwise the window's present geometry is
    // returned, even if minimised or maximised.
    if (frame && (frame->isMinimized() || frame->isMaximized()) && frame->normalGeometry().isValid())
        return frame->normalGeometry();
    return form->geometry();
}

} // namespace

namespace imregistry {

void add(QIMForm* form)
{
    gForms.append(form);
}

// Must run while the window is still whole, since its host, skin control and geometry are read
// here after it has left the list. With other windows left, the cascade goes on from the newest of
// them if the removed one was the last placed.
void remove(QIMForm* form)
{
    gForms.removeAll(form);
    if (gForms.isEmpty())
    {
        // The last one tells where the next first one opens.
        if (IUserPreferences* prefs = imPreferences(form->host()))
        {
            const QRect r = normalGeometryOf(form);
            prefs->setImFormWidth(r.width());
            prefs->setImFormHeight(r.height());
            prefs->setImFormPos(r.x(), r.y());
        }
        gLastPlaced = nullptr;
    }
    else if (gLastPlaced == form || gLastPlaced.isNull())
        gLastPlaced = gForms.last();
}

void add(QIMLogForm* form)
{
    gLogForms.append(form);
}

void remove(QIMLogForm* form)
{
    gLogForms.removeAll(form);
}

} // namespace imregistry

void initIMForms()
{
    // The emoticons are read with the first conversation window (or the
    // chooser): a session without one does not hold their pictures.
    IIMHost* host = imHost();
    // No style sheet is written without a host or while its folder is empty, which is the case
    // before sign-in; a later call can then write it.
    if (host && !host->styleSheetFolder().isEmpty())
        im::writeMessageLogStyleSheet(host->styleSheetFolder(), im::translatedColumnHeaders());
}

const QList<QIMForm*>& imForms()
{
    return gForms;
}

const QList<QIMLogForm*>& imLogForms()
{
    return gLogForms;
}

QIMForm* findIMForm(const std::string& contactId)
{
    IIMHost* host = imHost();
    // With a current host, a window of the same contact under another host is passed over; without
    // one, the contact id alone decides.
    for (auto it = gForms.crbegin(); it != gForms.crend(); ++it)
        if ((*it)->contactId() == contactId && (!host || (*it)->host() == host))
            return *it;
    return nullptr;
}

QIMForm* openIMForm(const std::string& contactId, QResourceManager* appResources, QResourceManager* skin)
{
    if (QIMForm* open = findIMForm(contactId))
        return open;
    IIMHost* host = imHost();
    const QString resources = host ? host->resourceFolder() : QString();
    // Done before the window is built, so that the emoticon table is filled when its constructor
    // runs. An empty resource folder is handed on as an empty string, which selects the default
    // folder, and not as a bare "/emoticons".
    ensureEmoticonsLoaded(resources.isEmpty() ? QString() : resources + QStringLiteral("/emoticons"));
    const QByteArray name = "IM Form" + QByteArray::fromStdString(contactId);
    return new QIMForm(contactId, appResources, skin, nullptr, name.constData());
}

void closeIMForm(const std::string& contactId)
{
    if (QIMForm* form = findIMForm(contactId))
    {
        form->hide();
        delete form;
    }
}

void closeAllIMForms(IIMHost* only)
{
    // Each delete takes the window out of gForms, which would upset an iterator on that list; the
    // copy keeps its length and order.
    const QList<QIMForm*> forms = gForms;
    for (auto it = forms.crbegin(); it != forms.crend(); ++it)
    {
        if (only && (*it)->host() != only)
            continue;
        (*it)->hide();
        delete *it;
    }
}

void updateAllIMFormsStatus(IIMHost* only)
{
    const QList<QIMForm*> forms = gForms;
    for (auto it = forms.crbegin(); it != forms.crend(); ++it)
    {
        IIMHost* host = (*it)->host();
        // Windows without a host or main window are skipped, and a contact the core has no record
        // of keeps the presence it shows.
        if (!host || !host->mainWindow() || (only && host != only))
            continue;
        if (std::unique_ptr<Velmar::BuddyInfo> buddy = imBuddy(host, (*it)->contactId()))
            (*it)->updatePresence(buddy.get());
    }
}

void updateIMFormStatus(const Velmar::BuddyInfo& buddy, IIMHost* only)
{
    // Stops at the newest matching window; an older window of the same contact under another host
    // is not refreshed unless `only` names that host.
    for (auto it = gForms.crbegin(); it != gForms.crend(); ++it)
        if ((*it)->contactId() == buddy.aor() && (!only || (*it)->host() == only))
        {
            (*it)->updatePresence(&buddy);
            return;
        }
}

void validateAllIMFormsSendButton()
{
    for (QIMForm* form : gForms)
        form->validateSendButton();
}

void updateAllIMFormsFont(const QFont& font)
{
    for (QIMForm* form : gForms)
        form->updateFont(font);
}

QIMLogForm* findIMLogForm(const std::string& contactId)
{
    IIMHost* host = imHost();
    for (auto it = gLogForms.crbegin(); it != gLogForms.crend(); ++it)
        if ((*it)->contactId() == contactId && (!host || (*it)->host() == host))
            return *it;
    return nullptr;
}

QIMLogForm* openIMLogForm(QResourceManager* skin, QResourceManager* appResources, const std::string& contactId,
                          const QString& historyPath)
{
    if (QIMLogForm* open = findIMLogForm(contactId))
        return open;
    auto* form = new QIMLogForm(skin, appResources, contactId, historyPath, nullptr, "QIMLogForm");
    centerOnScreen(form);
    return form;
}

void closeAllIMLogForms(IIMHost* only)
{
    const QList<QIMLogForm*> forms = gLogForms;
    for (auto it = forms.crbegin(); it != forms.crend(); ++it)
    {
        if (only && (*it)->host() != only)
            continue;
        (*it)->hide();
        delete *it;
    }
}

QIMForm* lastPlacedIMForm()
{
    return gLastPlaced;
}

bool isIMFormAt(const QPoint& point)
{
    for (QIMForm* form : gForms)
        if (form->isVisible() && form->pos() == point)
            return true;
    return false;
}

// Settles the size first, because each branch needs it to test whether the window fits. The window
// becomes gLastPlaced at the end, so the next call cascades from it.
void positionIMForm(QIMForm* form)
{
    IIMHost* host = form->host();
    QWidget* main = host ? host->mainWindow() : nullptr;
    // A window placed a second time must not cascade from itself.
    QIMForm* last = gLastPlaced.data() != form ? gLastPlaced.data() : nullptr;
    const QRect area = screenArea(last ? static_cast<QWidget*>(last) : main);
    IUserPreferences* prefs = imPreferences(host);
    QSize size(prefs ? prefs->imFormWidth(380) : 380, prefs ? prefs->imFormHeight(350) : 350);
    // The screen bound is applied last, so the size used in the calculations below fits the area
    // even if the minimum size does not.
    size = size.expandedTo(form->minimumSize()).boundedTo(area.size());
    form->resize(size);
    QPoint at;
    if (last)
    {
        const QRect l = normalGeometryOf(last);
        const QSkinCtrlV2* frame = last->skinControl();
        const bool docked = frame && frame->dockState() != 0;
        // An undocked window without a skin at (100, 100) puts the next at (120, 120). With a skin
        // the vertical step is the top of the content pane, which leaves the strip above it
        // uncovered; a docked one keeps the same x.
        QPoint candidate(docked ? l.x() : l.x() + 20,
                         l.y() + (frame && frame->isSkinForm() ? last->contentPane()->y() : 20));
        if (area.contains(QRect(candidate, size)))
        {
            at = candidate;
            if (docked && l.width() != size.width())
                form->resize(l.width(), size.height());
        }
        else
        {
            // Down the left edge at 20, 40, 80 ... from the top, on a place no
            // window takes; from the top again when the screen ends.
            const int limit = area.bottom() + 1 - size.height();
            int y = 20;
            while (area.top() + y < limit && isIMFormAt(QPoint(area.left(), area.top() + y)))
                y *= 2;
            // With an area from 0 to 768 and a height of 350 the limit is 418: 20, 40, 80, 160 and
            // 320 are tried, 640 is too low, and the window goes to 20 even if that place is
            // taken. Doubling also guarantees that the loop ends.
            if (area.top() + y >= limit)
                y = 20;
            at = QPoint(area.left(), area.top() + y);
        }
    }
    else
    {
        // Left of the main window, or right of it when there is no room.
        const QRect m = main ? main->frameGeometry() : QRect(area.center(), QSize(1, 1));
        // A main window at x = 300 and a new width of 380 give -80, which is off a screen starting
        // at 0, so the window goes to the right edge of the main window, or as far right as still
        // fits.
        int x = m.x() - size.width();
        if (x < area.left())
            x = std::min(m.x() + m.width(), area.right() + 1 - size.width());
        const int y = std::min(m.y(), area.bottom() + 1 - size.height());
        at = QPoint(prefs ? prefs->imFormPosX(x) : x, prefs ? prefs->imFormPosY(y) : y);
        // A stored position may belong to a screen that has since changed, so it is pulled back
        // into the area. The inner max keeps the upper bound from falling below the lower one,
        // which std::clamp requires.
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
        at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
    }
    form->move(at);
    gLastPlaced = form;
}
