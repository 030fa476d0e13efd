/*
 * Lets the user add contacts through a modal wizard and writes the window's contact list to a
 * file. A given address first goes through runAddContactsWizardFor(), which drops contacts already
 * known and picks the start page, then calls runAddContactsWizard() to fill the setup from the
 * window and run the dialog. Added contacts travel back to the window as a posted event, not as a
 * return value. The export is separate from this: it collects account ids from the contact tree
 * and asks for a path before it writes.
 */
#include "velmar/Vemvox-QT/mainwindow/MainWindowAddContacts.h"

#include "base/Log.h"
#include "velmar/Vemvox-QT/dialogs/addcontacts/AddFriendsFormImpl.h"
#include "velmar/Vemvox-QT/dialogs/addcontacts/ContactListFile.h"
#include "velmar/Vemvox-QT/mainwindow/CustomEvents.h"
#include "velmar/Vemvox-QT/mainwindow/MainFormImpl.h"
#include "velmar/Vemvox-QT/mainwindow/MainFormImplAction.h"
#include "velmar/Vemvox-QT/shell/TextUtils.h"
#include "velmar/Vemvox-QT/widgets/QBuddyTreeView.h"
#include "velmar/clientDriver/AccountIds.h"
#include "velmar/clientDriver/CoreHelpers.h"
#include "velmar/clientDriver/IVelmarPreferences.h"
#include "velmar/clientDriver/VelmarDoc.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>

#define VX_SUBSYSTEM ::vx::Log::GUI

namespace {

// Shown where the brand package gives no examples of its own.
const char* const kEmailExample = "friend@example.com";
const char* const kPhoneNumberExample = "+1 555 0100";

} // namespace

// Returns only when the dialog is closed, with events still being processed in the meantime. A
// missing core is allowed: the display name and web base address are then empty.
void runAddContactsWizard(MainFormImpl& window, int startPage, const QString& contactText, const QString& contactName,
                          const char* objectName)
{
    Velmar::VelmarDoc* core = window.core();
    AddFriendsFormSetup setup;
    setup.core = core;
    setup.locale = window.localeUtil();
    setup.accountId = QString::fromStdString(window.action()->preferences().accountId());
    setup.displayName = core ? QString::fromStdString(core->displayName()) : QString();
    setup.brandName = window.coBrandName();
    setup.webBaseUrl = core ? QString::fromStdString(core->webBaseUrl()) : QString();
    // Falls back to the general home address when the core is missing or has no web base address.
    setup.homePageUrl = setup.webBaseUrl.isEmpty() ? QString::fromStdString(Velmar::webHomeUrl()) : setup.webBaseUrl;
    setup.emailExample = QString::fromLatin1(kEmailExample);
    setup.phoneNumberExample = QString::fromLatin1(kPhoneNumberExample);
    setup.skin = window.windowSkin();
    setup.appResources = window.appResources();
    setup.contactText = contactText;
    setup.contactName = contactName;
    setup.startPage = startPage;
    // Becomes null by itself if the window is destroyed, so the callback can test it where a plain
    // reference would dangle.
    QPointer<MainFormImpl> target(&window);
    setup.buddiesAdded = [target](const std::vector<std::string>& ids, const std::vector<std::string>& addresses,
                                  const std::string& version) {
        // The event must be created with new, since postEvent() takes ownership and deletes it
        // after delivery. The window handles it later from the event loop and not inside the
        // wizard's callback.
        if (target)
            QCoreApplication::postEvent(target, new VemvoxCustomEvents::QBuddiesAddedEvent(ids, addresses, version));
    };
    AddFriendsFormImpl wizard(setup, &window, objectName);
    wizard.exec();
}

// Does nothing for blank text or without a core, because the check for known contacts needs the
// core.
void runAddContactsWizardFor(MainFormImpl& window, const QString& target)
{
    const QString text = target.trimmed();
    Velmar::VelmarDoc* core = window.core();
    if (text.isEmpty() || !core)
        return;
    const std::string id = text.toStdString();
    QString email;
    // The text is tried as an email address as it stands, then in its decoded SIP form. If neither
    // is valid, email stays empty and the text is treated as some other kind of contact.
    if (Velmar::isValidEmail(id.c_str()))
        email = text;
    else if (QString decoded; decodeSipAddress(text, decoded) && Velmar::isValidEmail(decoded.toStdString().c_str()))
        email = decoded;
    // Someone already in the list, or already asked, is not offered again.
    const std::string address =
        email.isEmpty() ? id : Velmar::accountIdToAor(email.toLower().toStdString(), core->sipDomain());
    if (core->getBuddy(address) || core->getBuddy(id) || core->isContact(id))
    {
        InfoLog(<< "Already in the contact list: " << id);
        return;
    }
    if (!email.isEmpty())
        runAddContactsWizard(window, AddFriendsForm::AddContactOpenPage, email, QString(),
                             "addFriendsFormImplStartEmailPage");
    else
        runAddContactsWizard(window, AddFriendsForm::EnterContactInfoPage, text, QString(),
                             "addFriendsFormImplStartContactPage");
}

void exportContactsOfWindow(MainFormImpl& window)
{
    // A set, so a contact that appears in several groups is exported once.
    QSet<QString> ids;
    // Walks groups and their direct children. The cast passes over rows that are not buddies, and
    // buddies whose address yields no account id are left out. Without a tree the set stays empty
    // and no dialog opens.
    if (QBuddyTreeView* tree = window.buddyTree())
        for (int g = 0; g < tree->topLevelItemCount(); ++g)
            for (int i = 0; i < tree->topLevelItem(g)->childCount(); ++i)
                if (auto* buddy = dynamic_cast<QBuddyItem*>(tree->topLevelItem(g)->child(i)))
                {
                    const std::string account = Velmar::aorToAccountId(buddy->id().toStdString());
                    if (!account.empty())
                        ids.insert(QString::fromStdString(account));
                }
    if (ids.isEmpty())
        return;
    const QString brand = window.coBrandName();
    QFileDialog dialog(&window, QObject::tr("Export Contacts"),
                       QStringLiteral("./") + QString::fromStdString(window.action()->preferences().accountId()),
                       QObject::tr("%1 Contacts (*.vxc)").arg(brand));
    dialog.setObjectName(QStringLiteral("MainFormImpl::mVemvoxContactBrowser"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    QString path = dialog.selectedFiles().first();
    if (path.isEmpty())
        return;
    // Adds the ending when the user left it out: "team" becomes "team.vxc", while "team.vxc" stays
    // as it is.
    if (!path.endsWith(QLatin1String(".vxc")))
        path += QStringLiteral(".vxc");
    // Only a failure is reported. The message shows the path with the ending added, which is the
    // one that was tried.
    if (!exportContactList(path, ids))
    {
        QMessageBox box(QMessageBox::Warning, window.windowTitle(),
                        QObject::tr("The contact list could not be written to %1.").arg(path), QMessageBox::Ok,
                        &window);
        box.setObjectName(QStringLiteral("MainFormImpl::mExportFailedBox"));
        box.exec();
    }
}
