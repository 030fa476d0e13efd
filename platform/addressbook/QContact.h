#pragma once

// The desktop's address books as the add-contacts import reads them: e-mail
// addresses with display names from
//   - a vCard file the user exported (Thunderbird, Evolution, GNOME Contacts,
//     KDE Contacts, web mail), and
//   - the folder of vCard files that desktop address books keep one file per
//     contact in ($XDG_DATA_HOME/contacts, KDE's personal contacts), searched
//     with its sub-folders.
// Created and used on the import thread only.

#include "platform/addressbook/VCard.h"

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class QContact : public QObject
{
    Q_OBJECT
public:
    using Record = vx::addressbook::Contact;

    QContact();
    ~QContact() override;

    // True when the file was read as vCards (even when no card has an
    // address); appends to fileContacts().
    bool importVCardFile(const QString& path);
    // True when the folder exists and could be listed (even when it holds no
    // card); appends to folderContacts(). `stop` is asked between files.
    bool importContactsFolder(const QString& folder, const std::function<bool()>& stop = {});

    const std::vector<Record>& fileContacts() const { return mFileContacts; }
    const std::vector<Record>& folderContacts() const { return mFolderContacts; }

    // $XDG_DATA_HOME/contacts ("~/.local/share/contacts").
    static QString desktopContactsFolder();

    // At most this many files of a folder are read.
    static constexpr int kMaxFolderFiles = 20000;

private:
    std::vector<Record> mFileContacts;
    std::vector<Record> mFolderContacts;
};
