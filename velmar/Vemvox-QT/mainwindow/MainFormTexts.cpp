// The main window's texts put in place again when the user-interface language
// changes (Qt sends QEvent::LanguageChange once a translator is installed or
// removed), and the language switch itself.
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"

#include "velmar/Vemvox-QT/control/ControlApi.h"
#include "velmar/Vemvox-QT/mainwindow/MainWindowWebServices.h"
#include "velmar/Vemvox-QT/services/CoBrandingUtil.h"
#include "velmar/Vemvox-QT/shell/Language.h"
#include "velmar/Vemvox-QT/shell/QLocaleUtil.h"
#include "velmar/Vemvox-QT/shell/WidgetUtils.h"
#include "velmar/Vemvox-QT/skin/QPanel.h"
#include "velmar/Vemvox-QT/widgets/QActiveLabel.h"
#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"
#include "velmar/Vemvox-QT/widgets/WidgetKit.h"
#include "velmar/Vemvox-QT/widgets/QImageButtonV3.h"
#include "velmar/Vemvox-QT/widgets/QImageMenuBar.h"
#include "velmar/Vemvox-QT/widgets/QImageTabWidget.h"
#include "velmar/Vemvox-QT/mainwindow/MonitorPanel.h"
#include "velmar/Vemvox-QT/widgets/QMarquee.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QResizeEvent>

namespace {

// Every menu item's text by menu and id. The texts are translation keys: tr()
// finds them, QT_TR_NOOP marks them for lupdate.
struct ItemText
{
    // The number is compared with the int that a menu action carries in its data(). It is matched
    // within one menu's table only, so two menus may give the same id different texts: 257 is "&My
    // Status" in kFileTexts and "&Change Status" in kTrayTexts.
    int id;
    const char* text;
};

// The order of entries here has no effect on the menu, because retranslateTexts() looks actions up
// by id and not by position. An action whose id has no entry keeps the text it had.
const ItemText kFileTexts[] = {{257, QT_TR_NOOP("&My Status")}, {267, QT_TR_NOOP("Sign &In")},
                               {268, QT_TR_NOOP("Sign &Out")}, {269, QT_TR_NOOP("View Message &History")},
                               {270, QT_TR_NOOP("&Close")}, {534, QT_TR_NOOP("&Quit")}};
const ItemText kContactsTexts[] = {{272, QT_TR_NOOP("&Add a Contact")}, {273, QT_TR_NOOP("Add a &Phone Number")},
                                   {274, QT_TR_NOOP("Add a &Folder")}, {275, QT_TR_NOOP("&Import Contacts")},
                                   {276, QT_TR_NOOP("&Export Contacts")}};
// Serves both mConnectMenu and mDesktopSharingMenu. Entries whose id a menu's actions don't carry
// are simply passed over.
const ItemText kConnectTexts[] = {{282, QT_TR_NOOP("&Send Text Message")},
                                  {280, QT_TR_NOOP("&Call")},
                                  {285, QT_TR_NOOP("Send a &File")},
                                  {520, QT_TR_NOOP("Show my &Desktop")},
                                  {521, QT_TR_NOOP("&View contact's desktop")},
                                  {284, QT_TR_NOOP("Call Me &Back")},
                                  {287, QT_TR_NOOP("&Notify-Me When Available")},
                                  {288, QT_TR_NOOP("C&hannels")}};
const ItemText kChannelsTexts[] = {{289, QT_TR_NOOP("Partner's Channel (English)")},
                                   {290, QT_TR_NOOP("Partner's Channel (Chinese)")}};
const ItemText kToolsTexts[] = {{292, QT_TR_NOOP("&Tuning Wizard")}, {296, QT_TR_NOOP("&Sound Test")},
                                {293, QT_TR_NOOP("&Language")}, {266, QT_TR_NOOP("&Options")}};
const ItemText kHelpTexts[] = {{305, QT_TR_NOOP("&Help")},          {301, QT_TR_NOOP("&Tip of the Day")},
                               {298, QT_TR_NOOP("&Forum")},         {299, QT_TR_NOOP("H&omepage")},
                               {302, QT_TR_NOOP("&Check for Update")}, {303, QT_TR_NOOP("&Report a Problem")},
                               {304, QT_TR_NOOP("&Service Status")}, {306, QT_TR_NOOP("&About")}};
// Holds one command only. The presence choices in the same menu come from presenceChoices() and
// are translated by their own loop in retranslateTexts().
const ItemText kStatusTexts[] = {{535, QT_TR_NOOP("Change display name")}};
const ItemText kViewOptionTexts[] = {{561, QT_TR_NOOP("Move &Offline Contacts Together")},
                                     {562, QT_TR_NOOP("Move &Phone Numbers Together")}};
// The tray's action 533 is left out because its text contains the brand name, which a plain key
// can't carry. retranslateTexts() sets it separately.
const ItemText kTrayTexts[] = {{257, QT_TR_NOOP("&Change Status")},     {267, QT_TR_NOOP("Sign &In")},
                               {268, QT_TR_NOOP("Sign &Out")},          {549, QT_TR_NOOP("&Mute Microphone")},
                               {550, QT_TR_NOOP("&Unmute Microphone")}, {534, QT_TR_NOOP("&Quit")}};
// Ids 520 and 521 appear in kConnectTexts too, with the same keys, so a change of wording has to
// be made in both tables.
const ItemText kBuddyTexts[] = {{515, QT_TR_NOOP("Call")},
                                {516, QT_TR_NOOP("Hang Up")},
                                {517, QT_TR_NOOP("Hold")},
                                {518, QT_TR_NOOP("Resume")},
                                {519, QT_TR_NOOP("Send Instant Message")},
                                {520, QT_TR_NOOP("Show my &Desktop")},
                                {521, QT_TR_NOOP("&View contact's desktop")},
                                {522, QT_TR_NOOP("Send File")},
                                {513, QT_TR_NOOP("Please Call Me Back")},
                                {514, QT_TR_NOOP("Notify Me When Available")},
                                {527, QT_TR_NOOP("View Message History")},
                                {530, QT_TR_NOOP("Move Contact to")},
                                {529, QT_TR_NOOP("Delete Contact")}};
const ItemText kGroupTexts[] = {{536, QT_TR_NOOP("&Rename Folder")}, {537, QT_TR_NOOP("&Delete Folder")},
                                {538, QT_TR_NOOP("&New Folder")}, {548, QT_TR_NOOP("&New Phone Number")}};
const ItemText kEventTexts[] = {{539, QT_TR_NOOP("Missed Call")}, {540, QT_TR_NOOP("Call-Me Received")},
                                {541, QT_TR_NOOP("Notify Me")}, {542, QT_TR_NOOP("Call-Me Sent")},
                                {543, QT_TR_NOOP("Clear All")}};
const ItemText kPhoneBookTexts[] = {{546, QT_TR_NOOP("&Edit")}, {547, QT_TR_NOOP("&Delete")}};
const ItemText kCallRowTexts[] = {{551, QT_TR_NOOP("Answer")},
                                  {552, QT_TR_NOOP("Hold")},
                                  {553, QT_TR_NOOP("Resume")},
                                  {554, QT_TR_NOOP("Reject")},
                                  {555, QT_TR_NOOP("Hang Up")},
                                  {556, QT_TR_NOOP("Send Text Message")},
                                  {557, QT_TR_NOOP("Show My Desktop")},
                                  {558, QT_TR_NOOP("View contact's desktop")},
                                  {559, QT_TR_NOOP("Send a &File")},
                                  {560, QT_TR_NOOP("Add to contact list")}};

} // namespace

// Works from the outside in: first the fonts, then the fixed texts through retranslateTexts(),
// then the texts that depend on the brand or on widgets found at run time, and last the notice to
// the control interface. It sets everything anew on each call, so repeated language events do no
// harm.
void MainFormImpl::languageChange()
{
    // Runs for every installed or removed translator, and may come before the
    // window has its widgets.
    if (!mFileMenu || !mMainImageTabWidget)
        return;
    // The language's font came with the switch (changeLanguage); the window's
    // text follows the application font.
    if (mMainMenuBar)
    {
        // Only the family changes; size and weight stay as the menu bar had them. This has to
        // precede updateFont(), which copies the menu bar's font to the menus and other widgets
        // and would otherwise spread the old family.
        QFont font = mMainMenuBar->font();
        font.setFamily(QApplication::font().family());
        mMainMenuBar->setFont(font);
    }
    // Comes before the texts because retranslateTexts() calls adjustSize() on mLoginStatusButton,
    // which gets its font here. In the other order the button would be measured with the old font.
    updateFont();
    retranslateTexts();
    mMainImageTabWidget->setTabToolTip(0, tr("Contact List"));
    // The brand's marquee and its own tab in the new language.
    const auto* services = findChild<MainWindowWebServices*>(QStringLiteral("MainFormImpl::mWebServices"));
    // Null when the window has no child of that type and object name. The brand's tab and marquee
    // items are then skipped and the welcome caption is used.
    CoBrandingUtil* brand = services ? services->coBranding() : nullptr;
    const QString language = mLocale ? mLocale->currentLocale() : QString::fromLatin1(QLocaleUtil::kDefaultLocale);
    QVector<MarqueeItem> marquee;
    // The list stays empty for a missing brand or one without an id text, and that emptiness is
    // what selects the welcome caption further down.
    if (brand && !brand->idText().isEmpty())
    {
        marquee = brand->marqueeItems(language);
        // The tab is looked up by the brand's id text, not by a translated title, so it can be
        // found whatever language was shown before. A negative index means the brand has no tab.
        // Only this lookup of the localized text takes the language code in lower case;
        // marqueeItems() gets it as it is.
        if (const int tab = mMainImageTabWidget->indexOf(brand->idText()); tab >= 0)
            mMainImageTabWidget->setTabToolTip(tab, brand->localizedText(brand->idText(), language.toLower()));
    }
    if (mMarquee)
    {
        // Brand items replace the old ones, which are cleared first so that texts in the previous
        // language don't remain beside the new ones. Without brand items the marquee gets a single
        // translated caption.
        if (!marquee.isEmpty())
        {
            mMarquee->clearTextItems();
            mMarquee->addTextItems(marquee);
        }
        else
            mMarquee->setCaption(tr("Welcome to %1").arg(coBrandName()));
    }
    // The refresh buttons of the group directory and of the brand tabs.
    for (QPushButtonEx* refresh : mMainImageTabWidget->findChildren<QPushButtonEx*>())
        refresh->setText(tr("Refresh"));
    // Pairs each group with its translation key. The keys are only marked here and translated in
    // the loop, and groups that don't exist are null and skipped.
    const struct
    {
        QBuddyGroup* group;
        const char* text;
    } groups[] = {{mDefaultGroup, QT_TR_NOOP("Contacts")},   {mPhoneBookGroup, QT_TR_NOOP("Phone Book")},
                  {mStatusGroups[0], QT_TR_NOOP("Online")},  {mStatusGroups[1], QT_TR_NOOP("In Call")},
                  {mStatusGroups[2], QT_TR_NOOP("Call Forwarding")}, {mStatusGroups[3], QT_TR_NOOP("Offline")},
                  {mEventGroups[0], QT_TR_NOOP("Events")},   {mEventGroups[1], QT_TR_NOOP("No Event")}};
    for (const auto& g : groups)
        if (g.group)
        {
            g.group->setText(0, tr(g.text));
            // Has to follow setText(), which puts the bare title in column 0. The other way round,
            // the title would overwrite what updateCount() had just refreshed.
            g.group->updateCount();
        }
    if (auto* viewLabel = findChild<QLabel*>(QStringLiteral("MainFormImpl::mViewLabel")))
    {
        viewLabel->setText(tr("View"));
        viewLabel->adjustSize();
        // The view switcher follows the label's new width.
        if (mViewPanel)
        {
            // Old and new size are equal, since the panel itself doesn't change; the signal is
            // emitted only to make its receivers lay the panel out again. The label must already
            // have its new width at this point. The event lives on the stack, so receivers have to
            // use it during the emit and can't be connected through a queue.
            QResizeEvent resize(mViewPanel->size(), mViewPanel->size());
            emit mViewPanel->onResize(&resize);
        }
    }
    if (mViewComboBox)
    {
        // The position in this array is the index in the combo box, and
        // updateAllCoBrandNameString() relies on the group directory being at index 3. A new view
        // must keep both in step.
        const QString items[] = {tr("Contact List - Folders"), tr("Contact List - Status"),
                                 tr("Contact List - Events"), tr("%1 Group Directory").arg(coBrandName()),
                                 tr("Call Log")};
        // Renames the entries in place instead of refilling the box, which would disturb the
        // current selection. The count test covers a box with fewer than five entries.
        for (int i = 0; i < 5 && i < mViewComboBox->count(); ++i)
            mViewComboBox->setItemText(i, items[i]);
    }
    // Comes last, so whoever is told of the change finds the window's texts already in the new
    // language.
    if (ControlApi* control = controlApi())
        control->notifyLanguageChanged();
}

// Translates from the English keys in the code and not from the text on screen, so switching from
// one language to another and back gives the same result each time. tr() returns the key itself
// when no translation is found, which leaves English as the fallback. languageChange() calls this
// once the window has its menus and the new fonts are set.
void MainFormImpl::retranslateTexts()
{
    // Looks at the menu's direct actions only, which is why a submenu such as mChannelsMenu needs
    // its own call. An action without a number in data() reads as 0, an id none of the tables
    // uses, so its text is left alone. For the tray menu, entry 267 finds the action carrying 267
    // and sets the translation of "Sign &In".
    const auto apply = [this](QMenu* menu, const ItemText* begin, const ItemText* end) {
        if (!menu)
            return;
        for (const ItemText* t = begin; t != end; ++t)
            for (QAction* a : menu->actions())
                if (!a->isSeparator() && a->data().toInt() == t->id)
                    a->setText(tr(t->text));
    };
// A macro because std::begin and std::end need the array itself: passed to the lambda as a
// pointer, the table would lose its length.
#define VX_APPLY(menu, table) apply(menu, std::begin(table), std::end(table))
    VX_APPLY(mFileMenu, kFileTexts);
    VX_APPLY(mContactsMenu, kContactsTexts);
    VX_APPLY(mConnectMenu, kConnectTexts);
    VX_APPLY(mChannelsMenu, kChannelsTexts);
    VX_APPLY(mToolsMenu, kToolsTexts);
    VX_APPLY(mHelpMenu, kHelpTexts);
    VX_APPLY(mStatusMenu, kStatusTexts);
    VX_APPLY(mViewOptionsMenu, kViewOptionTexts);
    VX_APPLY(mTrayMenu, kTrayTexts);
    VX_APPLY(mBuddyMenu, kBuddyTexts);
    VX_APPLY(mGroupMenu, kGroupTexts);
    VX_APPLY(mBuddyItemCtxMenu, kEventTexts);
    VX_APPLY(mPhoneBookItemCtxMenu, kPhoneBookTexts);
    VX_APPLY(mCallSessionCtxMenu, kCallRowTexts);
    VX_APPLY(mDesktopSharingMenu, kConnectTexts);
#undef VX_APPLY
    // The key is translated with %1 still in it and the brand name is filled in afterwards. A text
    // with the name already inserted would match no key in the translation file.
    for (QAction* a : mTrayMenu->actions())
        if (a->data().toInt() == 533)
            a->setText(tr("&Open %1").arg(coBrandName()));
    const std::vector<PresenceEntry>& choices = presenceChoices();
    // A presence action's id is 258 plus its index in choices, so 260 stands for choices[2]. An
    // action without an id gives -258 and fails the range test, and isCheckable() keeps out plain
    // commands whose ids might fall into the range. The reordering of choices therefore needs the
    // actions' ids to follow.
    for (QMenu* menu : {mStatusMenu, mLoginStatusMenu})
        for (QAction* a : menu->actions())
            if (const int i = a->data().toInt() - 258; a->isCheckable() && i >= 0 && i < int(choices.size()))
                a->setText(tr(choices[i].text.toUtf8().constData()));
    // A title belongs to the menu itself and not to one of the actions inside it, so the id tables
    // can't reach it.
    const std::pair<QMenu*, const char*> titles[] = {{mFileMenu, QT_TR_NOOP("&File")},
                                                     {mContactsMenu, QT_TR_NOOP("C&ontacts")},
                                                     {mConnectMenu, QT_TR_NOOP("&Connect")},
                                                     {mToolsMenu, QT_TR_NOOP("&Tools")},
                                                     {mHelpMenu, QT_TR_NOOP("&Help")}};
    for (const auto& [menu, text] : titles)
        menu->setTitle(tr(text));
    // These two actions are found by position, not by id: an action inserted before them would
    // receive the wrong text. The size test protects the at() calls.
    if (mCallMeNotifyMeMenu && mCallMeNotifyMeMenu->actions().size() >= 2)
    {
        mCallMeNotifyMeMenu->actions().at(0)->setText(tr("&Call Me"));
        mCallMeNotifyMeMenu->actions().at(1)->setText(tr("&Notify Me"));
    }

    // Typed as QWidget so that buttons and the combo box can share one loop. Entries are keys,
    // translated only for widgets that exist.
    const std::pair<QWidget*, const char*> tips[] = {
        {mDisplayNameStatusButton, QT_TR_NOOP("Change my display name and set my online status information")},
        {mAddBuddyButton, QT_TR_NOOP("Add a contact")},
        {mCallButton, QT_TR_NOOP("Make a Call")},
        {mIMButton, QT_TR_NOOP("Send a text message")},
        {mCallMeButton, QT_TR_NOOP("Get hold of your Contacts")},
        {mDesktopSharingButton, QT_TR_NOOP("Desktop sharing. Click for options.")},
        {mSendFileButton, QT_TR_NOOP("Send a File")},
        {mViewComboBox, QT_TR_NOOP("Click to switch between folder views and to see your Call Log")}};
    for (const auto& [widget, text] : tips)
        if (widget)
            widget->setToolTip(tr(text));
    // The tip names what a click will do, so it depends on the current state: while muted it
    // offers to unmute.
    if (mMuteButton)
        mMuteButton->setToolTip(isMuted() ? tr("Unmute the mic (Ctrl+M)") : tr("Mute the mic (Ctrl+M)"));

    // The sign-in panel.
    if (mLoginImageButton)
        mLoginImageButton->setText(tr("Sign In"));
    if (mCancelLoginImageButton)
        mCancelLoginImageButton->setText(tr("Cancel"));
    // Unlike the tips, these lists hold finished translations, because tr() already runs while the
    // list is built. That allows a text with a filled-in placeholder, as the account label below
    // needs.
    const std::pair<QActiveLabel*, QString> links[] = {
        {mSignUpActiveLabel, tr("Don't have an account? Sign up here")},
        {mForgotPwdActiveLabel, tr("Forgot password?")},
        {mServiceStatusActiveLabel, tr("Service Status")}};
    for (const auto& [link, text] : links)
        if (link)
        {
            link->setText(text);
            // The size is taken from the text just set, so this has to follow setText(); otherwise
            // a longer translation would be cut off at the old width.
            link->adjustSize();
        }
    const std::pair<QLabel*, QString> labels[] = {{mAccountIdLabel, tr("%1 Account:").arg(coBrandName())},
                                                  {mPasswordLabel, tr("Password:")},
                                                  {mChangeLoginStatusLabel, tr("Status:")}};
    for (const auto& [label, text] : labels)
        if (label)
        {
            label->setText(text);
            label->adjustSize();
        }
    // mLoginAsStatus.text is the untranslated key, as in the presence menus, so the button and the
    // menu entry show the same wording.
    if (mLoginStatusButton)
    {
        mLoginStatusButton->setText(tr(mLoginAsStatus.text.toUtf8().constData()));
        mLoginStatusButton->adjustSize();
    }
    const std::pair<QCheckBox*, QString> boxes[] = {{mRememberMeCheckBox, tr("Remember my account information")},
                                                    {mSignMeInAutomaticallyCheckBox, tr("Sign me in automatically")}};
    for (const auto& [box, text] : boxes)
        if (box)
        {
            box->setText(text);
            box->adjustSize();
        }
}

// Puts a brand name into the texts that contain it without a full retranslation. An empty name is
// ignored and the present texts stay. The count test makes sure that index 3, the group directory,
// exists.
void MainFormImpl::updateAllCoBrandNameString(const QString& name)
{
    if (name.isEmpty())
        return;
    if (mViewComboBox && mViewComboBox->count() > 3)
        mViewComboBox->setItemText(3, tr("%1 Group Directory").arg(name));
    if (mAddBuddyButton)
        mAddBuddyButton->setToolTip(tr("Invite more people to be my %1 contacts").arg(name));
}

// Takes the menu bar's font as the base and gives it the application's point size, then hands it
// to the popup menus and a few widgets. Without a menu bar there is no base font and nothing is
// changed.
void MainFormImpl::updateFont()
{
    if (!mMainMenuBar)
        return;
    QFont font = mMainMenuBar->font();
    // pointSize() is -1 for a font whose size was set in pixels, and setPointSize() doesn't accept
    // that. The menu bar's own size is kept then.
    if (QApplication::font().pointSize() > 0)
        font.setPointSize(QApplication::font().pointSize());
    applyToChildPopupMenus(this, font);
    for (QWidget* widget : std::initializer_list<QWidget*>{mGeneralBuddyTreeView, mLoginStatusButton,
                                                           mMonitorPanel, mBalancePanel})
        if (widget)
            widget->setFont(font);
}

// Switches the language but sets no texts itself; these follow in languageChange(). Returns false
// when there is no locale object or the switch is refused.
bool MainFormImpl::changeLanguage(const QString& code)
{
    // The leading :: picks the free function. Without it the name would resolve to this method,
    // which takes different arguments.
    if (!mLocale || !::changeLanguage(*mLocale, code))
        return false;
    // Reached only after a successful switch, so a refused code doesn't cause the settings to be
    // stored.
    storeUserSettings(8);
    return true;
}
