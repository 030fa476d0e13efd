#pragma once

// The main window's way into the add-contacts wizard and the contact-list
// export (MainWindowDialogs calls these).

#include <QString>

class MainFormImpl;

// Runs the wizard modally over the window on a start page, with a contact
// text and name filled in.
void runAddContactsWizard(MainFormImpl& window, int startPage, const QString& contactText,
                          const QString& contactName, const char* objectName);
// A contact address handed in from outside: nothing for an empty target or
// one already in the contact list; an e-mail address (also one written as a
// SIP address with "_AT_") opens the wizard's e-mail page, anything else its
// phone-book page. Nothing is added before the user confirms in the wizard.
void runAddContactsWizardFor(MainFormImpl& window, const QString& target);
// Writes the account ids of every buddy of the contact list to a ".vxc" file
// the user names; tells the user when the file could not be written.
void exportContactsOfWindow(MainFormImpl& window);
