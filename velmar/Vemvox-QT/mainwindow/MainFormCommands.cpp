// The main window's contact, folder and web commands: deleting contacts and
// folders (each asks first), new and renamed folders, the maker's and the
// brand's web pages, the sound test and the partner channels.
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"

#include "base/Log.h"
#include "platform/desktop/Desktop.h"
#include "velmar/Vemvox-QT/dialogs/MessageFormImpl.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowDialogs.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowLinks.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowWebServices.h"
#include "velmar/Vemvox-QT/mainwindow/QNonPresenceContactItem.h"
#include "velmar/Vemvox-QT/services/CoBrandingUtil.h"
#include "velmar/Vemvox-QT/shell/QLocaleUtil.h"
#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"
#include "velmar/clientDriver/CoreHelpers.h"

#include <QMessageBox>
#include <QTimer>

// Folder commands check the tree's current item and pass the change to the core by folder name, as
// UTF-8. Web commands look for a page of the brand first and fall back to an address built from
// the core's web base or the preferences; openWebPage does the opening for both. The full-screen
// check is a repeating timer that switches the user between "Available" and "Working", with
// mAvailableRestored telling whether a switch it made is still to be undone.
#define VX_SUBSYSTEM ::vx::Log::GUI

// ---- contacts and folders ------------------------------------------------------------------

void MainFormImpl::doNewFolder()
{
    if (!mGeneralBuddyTreeView || !mCore)
        return;
    const QString name = mGeneralBuddyTreeView->newFolderName();
    QBuddyGroup* group = createBuddyGroup(name, name, QColor(0, 51, 153), true, true, true, true, 0);
    mFolderGroups.push_back(group);
    mGeneralBuddyTreeView->setCurrentItem(group);
    group->beginRename();
    // The core first learns the folder under its provisional name. When the user finishes typing,
    // onBuddyTreeViewItemRenamed sends the change from that name to the new one.
    mCore->addCategory(group->text(0).toUtf8().toStdString());
}

void MainFormImpl::doRenameFolder()
{
    if (auto* group = dynamic_cast<QBuddyGroup*>(mGeneralBuddyTreeView->currentItem()))
        if (group->isRenamable())
            group->beginRename();
}

void MainFormImpl::onBuddyTreeViewItemRenamed(QTreeWidgetItem* item, int, const QString& text)
{
    auto* group = dynamic_cast<QBuddyGroup*>(item);
    if (!group || !mCore)
        return;
    group->abortRename();
    QString name = text.trimmed();
    // Trimming has dealt with the ends, so this concerns breaks inside the name: "Work" and
    // "Friends" on two lines become "Work Friends".
    name.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    const QString old = group->groupName();
    // The old name comes back if the new one is empty, taken by another folder, or differs only in
    // case: "friends" for "Friends" counts as no change.
    if (name.isEmpty() || name.compare(old, Qt::CaseInsensitive) == 0 ||
        mGeneralBuddyTreeView->isGroupNameUsed(name, group))
    {
        group->revertName();
        return;
    }
    group->saveFlags();
    mCore->renameCategory(old.toUtf8().toStdString(), name.toUtf8().toStdString());
}

void MainFormImpl::doDeleteFolder()
{
    // The cast gives null when nothing or a contact is selected, so only folders get past the next
    // test.
    auto* group = dynamic_cast<QBuddyGroup*>(mGeneralBuddyTreeView->currentItem());
    if (!group || !group->isDeletable() || !mCore)
        return;
    // A folder without contacts may still have a QEmptyItem as its first child, and that counts as
    // empty.
    const bool empty = group->childCount() == 0 || dynamic_cast<QEmptyItem*>(group->child(0)) != nullptr;
    if (!empty)
    {
        messageBox(true, tr("Please remove all Contacts from the folder before deleting"));
        return;
    }
    const QString name = group->text(0);
    // Only the answer 1 deletes. The tree is not changed here; the request goes to the core.
    if (execMessageForm(mWindowSkin.get(), this, tr("Delete Folder"), tr("Do you want to delete %1?").arg(name)) == 1)
        mCore->deleteCategory(name.toUtf8().toStdString());
}

void MainFormImpl::doRenameNonPresenceContact()
{
    if (mGeneralBuddyTreeView->selectedItems().size() != 1)
        return;
    // Other kinds of entry fail the cast, and the command then does nothing.
    if (auto* entry = dynamic_cast<QNonPresenceContactItem*>(mGeneralBuddyTreeView->selectedItems().first()))
        mDialogs->openEditPhoneNumber(entry->number(), entry->text(0));
}

// ---- web pages -------------------------------------------------------------------------------

namespace {

QString languageOf(const QLocaleUtil* locale)
{
    return locale ? locale->currentLocale() : QString::fromLatin1(QLocaleUtil::kDefaultLocale);
}

} // namespace

QString MainFormImpl::webBase() const
{
    // The base is empty without a core or when the core has none to give; the general home address
    // then takes its place.
    const std::string base = mCore ? mCore->webBaseUrl() : std::string();
    return base.empty() ? QString::fromStdString(Velmar::webHomeUrl()) : QString::fromStdString(base);
}

// Returns true once a brand page has passed the host check and gone to openWebPage. False means no
// brand, no such item or a refused address, and tells the caller to use its own page.
bool MainFormImpl::openBrandLink(const QString& key, const QString& language)
{
    CoBrandingUtil* brand = MainWindowWebServices::of(*this).coBranding();
    if (!brand)
        return false;
    const std::optional<CoBrandingUtil::Link> link = brand->findLocalizedItem(key, language);
    if (!link)
        return false;
    // A brand's page is taken only from the brand's own hosts over https.
    if (!isBrandLink(link->url, [brand](const QString& host) { return brand->isBrandHost(host); }))
    {
        WarningLog(<< "Brand link refused: " << link->url.toStdString());
        return false;
    }
    openWebPage(link->url);
    return true;
}

void MainFormImpl::openWebPage(const QString& url)
{
    if (!openSafeWebPage(url))
        WarningLog(<< "Web page not opened: " << url.toStdString());
}

void MainFormImpl::webHelp()
{
    const QString language = languageOf(mLocale);
    if (!openBrandLink(QStringLiteral("Help"), language))
        openWebPage(helpPageUrl(webBase(), language));
}

void MainFormImpl::visitForum()
{
    const QString language = languageOf(mLocale);
    if (openBrandLink(QStringLiteral("Forum"), language))
        return;
    const WebAddresses links = webAddresses(mMainFormImplAction->preferences());
    // The prefix test ignores case and accepts longer names, so both "zh_CN" and "zh_cn.utf8" lead
    // to the Chinese forum.
    openWebPage(language.startsWith(QLatin1String("zh_cn"), Qt::CaseInsensitive) ? links.chineseForum : links.forum);
}

void MainFormImpl::visitHomepage()
{
    const QString language = languageOf(mLocale);
    // Only the brand lookup gets the language in lower case; homePageUrl receives it unchanged.
    if (!openBrandLink(QStringLiteral("Homepage"), language.toLower()))
        openWebPage(homePageUrl(webBase(), language));
}

void MainFormImpl::doMyVemvoxWeb()
{
    openWebPage(webBase());
}

void MainFormImpl::onZeltraPixLabelClicked()
{
    openWebPage(webAddresses(mMainFormImplAction->preferences()).partner);
}

void MainFormImpl::doSoundTest()
{
    if (!mCore)
        return;
    const WebAddresses links = webAddresses(mMainFormImplAction->preferences());
    mCore->callUri(soundTestAddress(links, languageOf(mLocale)).toStdString(), std::string(), std::string());
}

void MainFormImpl::doCallPartnerChannelEnglish()
{
    if (mCore)
        mCore->callUri(webAddresses(mMainFormImplAction->preferences()).channelEnglish.toStdString(), std::string(),
                       std::string());
}

void MainFormImpl::doCallPartnerChannelChinese()
{
    if (mCore)
        mCore->callUri(webAddresses(mMainFormImplAction->preferences()).channelChinese.toStdString(), std::string(),
                       std::string());
}

void MainFormImpl::doChangeLanguage()
{
    mDialogs->openLanguage();
}

void MainFormImpl::showAbout()
{
    mDialogs->openAbout();
}

// ---- busy during full-screen programs ------------------------------------------------------

void MainFormImpl::startCheckFullScreenTimer()
{
    const IUserPreferences& user = mMainFormImplAction->preferences();
    // The check starts only from status code 1, with the option on. A running timer is left alone,
    // since starting it again would put off its next tick.
    if (!user.busyInFullScreen() || fullScreenCheckRunning() || mCurrentStatus.code != 1)
        return;
    if (!mCheckFullScreenTimer)
    {
        // Created and connected once, then reused, so each timeout leads to a single check. The
        // window owns it as its parent.
        mCheckFullScreenTimer = new QTimer(this);
        mCheckFullScreenTimer->setObjectName(QStringLiteral("MainFormImpl::mCheckFullScreenTimer"));
        connect(mCheckFullScreenTimer, &QTimer::timeout, this, &MainFormImpl::onCheckFullScreenTimer);
    }
    mCheckFullScreenTimer->start(5000);
}

void MainFormImpl::stopCheckFullScreenTimer()
{
    // While a switch to "Working" is still to be undone the request is ignored, because only a
    // later tick can bring the user back.
    if (mCheckFullScreenTimer && mAvailableRestored)
        mCheckFullScreenTimer->stop();
}

bool MainFormImpl::fullScreenCheckRunning() const
{
    return mCheckFullScreenTimer && mCheckFullScreenTimer->isActive();
}

void MainFormImpl::onCheckFullScreenTimer()
{
    const IUserPreferences& user = mMainFormImplAction->preferences();
    if (!user.busyInFullScreen())
    {
        // Turned off while a full-screen program had made the user "Working"
        // (the watch could not stop then): the user is available again and
        // the watch ends.
        mCheckFullScreenTimer->stop();
        if (!mAvailableRestored)
        {
            mAvailableRestored = true;
            mIdleWatch = true;
            // Only a user who is still "Working" is changed back; a status chosen in the meantime
            // stays.
            if (mCurrentStatus.code == 2)
                onChangeStatusAvailable();
        }
        return;
    }
    // Any other status is the user's own choice and is not touched. The timer keeps running and
    // looks again at the next tick.
    if (mCurrentStatus.code != 1 && mCurrentStatus.code != 2)
        return;
    if (vx::platform::fullScreenProgramInFront(this))
    {
        // The switch has already been made for this full-screen program, so later ticks end here
        // and do not repeat it every five seconds.
        if (!mAvailableRestored && mCurrentStatus.code == 2)
            return;
        mIdleTimer->stop();
        mIdleWatch = false;
        // Cleared before the status changes, so that a call to stopCheckFullScreenTimer during the
        // change leaves the timer running.
        mAvailableRestored = false;
        onChangeWorking();
        return;
    }
    // Reached on every tick with no full-screen program in front, so idle watching resumes even if
    // no status has to be restored.
    mIdleWatch = true;
    if (!mAvailableRestored)
    {
        // Set first: choosing "Available" starts this check again.
        mAvailableRestored = true;
        onChangeStatusAvailable();
    }
}
